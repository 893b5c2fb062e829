/*
 * Checks how the ONNX Runtime library is found and loaded, and what a restorer holds once it is
 * built on it. The path tests work on text alone, while the ScratchFolder tests put a missing,
 * broken, foreign or real library at the expected path and check the returned pointer and the
 * error text. The last tests use the shared ortApi pointer and open real sessions, including paths
 * that the runtime must refuse.
 */
#include "restorer/runtime_loader.h"
#include "restorer/vocal_restorer.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace fs = std::filesystem;

namespace
{
const std::string modelsDir = MIRELANE_TEST_MODELS_DIR;
const std::string libraryName = "libonnxruntime.so.1.20.1";

// A fresh empty folder, removed with the fixture.
class ScratchFolder : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The process id and test name keep tests that run at the same time out of each other's
        // folders.
        folder =
            fs::temp_directory_path() / ("mirelane_loader_" + std::to_string(getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an interrupted run with the same process id may have left behind.
        fs::remove_all(folder);
        fs::create_directories(folder);
    }
    // Deleting the folder removes a symlink in it, not the library it points to.
    void TearDown() override { fs::remove_all(folder); }

    std::string libraryPath() const { return (folder / libraryName).string(); }

    fs::path folder;
};

bool startsWith(const std::string& text, const std::string& prefix)
{
    // Searching backwards from position 0 can only match at the start, so the rest of the text is
    // not scanned.
    return text.rfind(prefix, 0) == 0;
}
} // namespace

TEST(RuntimeLoaderPath, LibraryGoesBesideTheModule)
{
    // The path is cut after the last separator of either kind, whichever comes later: "/a/b\c"
    // keeps "/a/b\". With no separator only the library name remains.
    const struct
    {
        const char* modulePath;
        const char* expected;
    } cases[] = {
        {"/opt/host/RA-1.vst3/Contents/x86_64-linux/RA-1.so", "/opt/host/RA-1.vst3/Contents/x86_64-linux/"},
        {"RA-1.so", ""},
        {"/RA-1", "/"},
        {"C:\\Plugins\\RA-1.vst3", "C:\\Plugins\\"},
        {"/a\\b/c", "/a\\b/"},
        {"/a/b\\c", "/a/b\\"},
        {"/folder/", "/folder/"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(onnxRuntimeLibraryPathBeside(c.modulePath), std::string(c.expected) + libraryName)
            << c.modulePath;
}

TEST_F(ScratchFolder, MissingLibraryNamesTheLoadersReason)
{
    std::string error;
    EXPECT_EQ(loadOnnxRuntimeFrom(libraryPath(), error), nullptr);
    const std::string prefix = libraryName + " is missing beside the plug-in (";
    ASSERT_TRUE(startsWith(error, prefix)) << error;
    EXPECT_EQ(error.back(), ')');
    EXPECT_NE(error.find("No such file"), std::string::npos) << error;
}

TEST_F(ScratchFolder, FileThatIsNoLibraryCountsAsMissing)
{
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // load.
    std::ofstream(libraryPath()) << "not a shared object\n";
    std::string error;
    EXPECT_EQ(loadOnnxRuntimeFrom(libraryPath(), error), nullptr);
    EXPECT_TRUE(startsWith(error, libraryName + " is missing beside the plug-in (")) << error;
    // Longer than the message with empty brackets, so some reason must stand between them.
    EXPECT_GT(error.size(), (libraryName + " is missing beside the plug-in ()").size());
}

TEST_F(ScratchFolder, LibraryThatIsNotTheRuntimeIsTheWrongVersion)
{
    // The maths library is loaded already; a link to it under the runtime's name loads
    // without side effects and has no OrtGetApiBase.
    Dl_info info{};
    // dladdr returns 0 on failure, unlike most calls of its kind, and otherwise fills in the file
    // that holds cos.
    ASSERT_NE(dladdr(dlsym(RTLD_DEFAULT, "cos"), &info), 0);
    ASSERT_NE(info.dli_fname, nullptr);
    fs::create_symlink(fs::absolute(info.dli_fname), libraryPath());

    std::string error;
    EXPECT_EQ(loadOnnxRuntimeFrom(libraryPath(), error), nullptr);
    EXPECT_EQ(error, libraryName + " is the wrong version");
}

TEST_F(ScratchFolder, RuntimeCopiedIntoAnotherFolderLoads)
{
    fs::copy_file(fs::path(MIRELANE_BINARY_DIR) / "bin" / libraryName, libraryPath());
    // Starts non-empty to show that a successful load clears the text of an earlier failure.
    std::string error = "stale";
    const OrtApi* api = loadOnnxRuntimeFrom(libraryPath(), error);
    ASSERT_NE(api, nullptr) << error;
    EXPECT_TRUE(error.empty());
    EXPECT_NE(api->CreateEnv, nullptr);
}

TEST(RuntimeLoader, LoadsBesideTheTestExecutableOnceAndStaysLoaded)
{
    ASSERT_NO_THROW(ensureOnnxRuntimeLoaded());
    // Kept to show that the second call leaves the shared pointer unchanged.
    const OrtApi* first = ortApi;
    ASSERT_NE(first, nullptr);
    ASSERT_NO_THROW(ensureOnnxRuntimeLoaded());
    EXPECT_EQ(ortApi, first);
}

TEST(VocalRestorerSession, FieldsAfterConstruction)
{
    const VocalRestorer restorer(modelsDir + "/identity.onnx", 2);
    EXPECT_TRUE(restorer.blendEnabled);
    EXPECT_EQ(restorer.blendAmount, 0.85);
    EXPECT_NE(restorer.env, nullptr);
    EXPECT_NE(restorer.session, nullptr);
    // The values fit a periodic Hann window: 0 at the start, 0.5 at a quarter and 1 at sample
    // 2048. Sample i therefore mirrors 4096 - i, not 4095 - i, and sample 0 has no partner.
    ASSERT_EQ(restorer.window.size(), 4096u);
    EXPECT_EQ(restorer.window[0], 0.0);
    EXPECT_EQ(restorer.window[2048], 1.0);
    EXPECT_NEAR(restorer.window[1024], 0.5, 1e-15);
    for (std::size_t i = 1; i < 4096; ++i)
        ASSERT_NEAR(restorer.window[4096 - i], restorer.window[i], 1e-15) << i;
}

TEST(VocalRestorerSession, RuntimeRefusalsCarryTheRuntimesMessage)
{
    const std::string missing = modelsDir + "/no_such_model.onnx";
    const std::string notAModel = std::string(MIRELANE_SOURCE_DIR) + "/tools/make_test_models.py";
    for (const std::string& path : {missing, std::string(), notAModel})
    {
        try
        {
            VocalRestorer restorer(path, 2);
            // Reached only if the constructor did not throw; the failure is recorded and the
            // remaining paths are still tried.
            ADD_FAILURE() << "opened " << path;
        }
        catch (const OnnxRuntimeError& e)
        {
            EXPECT_GT(std::string(e.what()).size(), 0u) << path;
            EXPECT_NE(e.code(), ORT_OK) << path;
            if (path == missing)
                EXPECT_NE(std::string(e.what()).find("no_such_model.onnx"), std::string::npos) << e.what();
        }
    }
    // A refused model leaves the runtime loaded for the next restorer.
    EXPECT_NO_THROW(VocalRestorer(modelsDir + "/identity.onnx", 2));
}
