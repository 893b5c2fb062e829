#pragma once

#include <onnxruntime_c_api.h>

#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// A failed ONNX Runtime call: what() is the runtime's own message.
class OnnxRuntimeError : public std::exception
{
  public:
    OnnxRuntimeError(std::string message, OrtErrorCode code);

    const char* what() const noexcept override;
    OrtErrorCode code() const noexcept;

  private:
    std::string message;
    OrtErrorCode errorCode;
};

// Throws OnnxRuntimeError for a non-null status, releasing the status first.
void throwOnOrtError(OrtStatus* status);

// The restoration engine: runtime environment, a session over the model file, the
// model pass's analysis window and the dry-blend settings. Nothing changes after
// construction; one thread at a time uses it.
class VocalRestorer
{
  public:
    // Loads the runtime (once per process) and opens the model; throws std::runtime_error
    // for a loader failure and OnnxRuntimeError for anything the runtime refuses.
    VocalRestorer(const std::string& modelPath, int intraOpThreads);
    ~VocalRestorer();

    VocalRestorer(const VocalRestorer&) = delete;
    VocalRestorer& operator=(const VocalRestorer&) = delete;

    // Restores one mono 48 kHz chunk; returns exactly chunk.size() samples.
    std::vector<float> restoreChunk(const std::vector<float>& chunk) const;

    struct EnvReleaser
    {
        void operator()(OrtEnv* env) const noexcept;
    };
    struct SessionReleaser
    {
        void operator()(OrtSession* session) const noexcept;
    };

    bool blendEnabled = true;
    double blendAmount = 0.85;
    std::unique_ptr<OrtEnv, EnvReleaser> env;
    std::unique_ptr<OrtSession, SessionReleaser> session;
    std::vector<double> window; // periodic Hann, 4096 points

  private:
    mutable std::mutex runLock; // chunks running ahead take turns at the model
};
