#include "restorer/vocal_restorer.h"

#include "dsp/stft.h"
#include "restorer/runtime_loader.h"

#include <utility>

OnnxRuntimeError::OnnxRuntimeError(std::string text, OrtErrorCode code)
    : message(std::move(text)), errorCode(code)
{
}

const char* OnnxRuntimeError::what() const noexcept
{
    return message.c_str();
}

OrtErrorCode OnnxRuntimeError::code() const noexcept
{
    return errorCode;
}

void throwOnOrtError(OrtStatus* status)
{
    if (status == nullptr)
        return;
    const OrtErrorCode code = ortApi->GetErrorCode(status);
    std::string text;
    try
    {
        text = ortApi->GetErrorMessage(status);
    }
    catch (...)
    {
        ortApi->ReleaseStatus(status);
        throw;
    }
    ortApi->ReleaseStatus(status);
    throw OnnxRuntimeError(std::move(text), code);
}

void VocalRestorer::EnvReleaser::operator()(OrtEnv* e) const noexcept
{
    ortApi->ReleaseEnv(e);
}

void VocalRestorer::SessionReleaser::operator()(OrtSession* s) const noexcept
{
    ortApi->ReleaseSession(s);
}

namespace
{
struct SessionOptionsReleaser
{
    void operator()(OrtSessionOptions* options) const noexcept { ortApi->ReleaseSessionOptions(options); }
};
} // namespace

VocalRestorer::VocalRestorer(const std::string& modelPath, int intraOpThreads)
{
    ensureOnnxRuntimeLoaded();

    OrtEnv* newEnv = nullptr;
    throwOnOrtError(ortApi->CreateEnv(ORT_LOGGING_LEVEL_WARNING, "mirelane", &newEnv));
    env.reset(newEnv);
    throwOnOrtError(ortApi->SetLanguageProjection(env.get(), ORT_PROJECTION_CPLUSPLUS));

    OrtSessionOptions* newOptions = nullptr;
    throwOnOrtError(ortApi->CreateSessionOptions(&newOptions));
    std::unique_ptr<OrtSessionOptions, SessionOptionsReleaser> options(newOptions);
    throwOnOrtError(ortApi->SetIntraOpNumThreads(options.get(), intraOpThreads));
    throwOnOrtError(ortApi->SetSessionGraphOptimizationLevel(options.get(), ORT_ENABLE_ALL));
    // Idle intra-op threads sleep instead of spinning, so that between the runtime's parallel
    // sections they leave their cores to the rest of the offline work's thread budget.
    throwOnOrtError(ortApi->AddSessionConfigEntry(options.get(), "session.intra_op.allow_spinning", "0"));
    // Without the memory pattern the runtime serves every run from its arena alone; with it,
    // the first run at a new length leaves a second, planned block beside the arena, which
    // doubles the memory the session keeps through the rest of the job.
    throwOnOrtError(ortApi->DisableMemPattern(options.get()));

    // The runtime takes the UTF-8 path as it is on this platform.
    OrtSession* newSession = nullptr;
    throwOnOrtError(ortApi->CreateSession(env.get(), modelPath.c_str(), options.get(), &newSession));
    session.reset(newSession);

    window = hannWindow(4096);
}

VocalRestorer::~VocalRestorer() = default;
