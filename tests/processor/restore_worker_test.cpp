/*
 * Checks the processor's background restore thread from its small rules up to whole runs. The
 * plain tests pin thread count, debounce, model lookup and microphone settings as tables. The
 * larger ones hand a real processor a capture, a dropped file, a distance change or a saved state,
 * poll its atomic flags until the worker has reacted, and compare the published take with renders
 * worked out by hand. Fault cases then check that the earlier take stays current. Faults of the
 * runtime library need a fresh process, so there the program copies itself and reads the copy's
 * printed lines.
 */
#include "restore_worker_test_helpers.h"
#include "test_audio_helpers.h"

#include "processor/restore_worker.h"

#include "dsp/resampler.h"
#include "renders/mic_model_settings.h"
#include "renders/take_renders.h"
#include "restorer/restore_job.h"
#include "restorer/vocal_restorer.h"

#include <gmock/gmock.h>

#include <dlfcn.h>

#include <cmath>
#include <limits>
#include <memory>
#include <unistd.h>

using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace
{
constexpr double hostRate = 48000.0;

// Held by pointer so that a test can destroy the processor, and with it the worker, at a moment of
// its choosing. The rate given here is the one a published take is expected to carry.
std::unique_ptr<MirelaneProcessor> preparedProcessor(double rate = hostRate)
{
    auto processor = std::make_unique<MirelaneProcessor>();
    processor->prepareToPlay(rate, 512);
    return processor;
}

// Counts the takes the processor still holds, superseded ones included, so the number shows how
// many publishes happened: a distance rebuild raises it by two. The lock is needed because the
// worker publishes from its own thread.
std::size_t publishedCount(MirelaneProcessor& processor)
{
    const juce::ScopedLock lock(processor.takeLock);
    return processor.publishedTakes.size();
}

// Gives null for an index past the end. The pointer outlives the lock, so it may be used only
// while the processor still holds that take in its list.
const Take* publishedAt(MirelaneProcessor& processor, std::size_t index)
{
    const juce::ScopedLock lock(processor.takeLock);
    return index < processor.publishedTakes.size() ? processor.publishedTakes[index].get() : nullptr;
}

// A ready take with renders, as a finished restore leaves it.
const Take* publishReadyTake(MirelaneProcessor& processor, std::size_t length, float level)
{
    // The four renders share one length and one level. Callers mostly use the returned address: if
    // it is still the current take after a failure or a stop, nothing replaced it.
    auto take = std::make_unique<Take>();
    take->restored.assign(length, level);
    take->voiced.assign(length, level);
    take->finished.assign(length, level);
    take->voicedFinished.assign(length, level);
    take->timelineStart = 4321;
    const Take* published = processor.publishTake(std::move(take));
    processor.rendersReady.store(true);
    // Set last, so a thread that reads ready finds the take and its renders flag already in place.
    processor.takeState.store(TakeState::ready);
    return published;
}

// Answers true to each progress report, so the reference restores and renders run to their end.
ProgressCallback always = [](float) { return true; };

// What the worker should publish for a restored 48 kHz take rendered at distance d (cm),
// worked out here from the settings the distance calls for.
TakeRenders rendersAt(const std::vector<float>& restored48k, double rate, std::size_t length,
                      const MicModelSettings* settings, double proximity)
{
    // A separate processor supplies the kernel, so working out the expected renders does not touch
    // the one under test.
    MirelaneProcessor kernelSource;
    return renderTakeRenders(restored48k, kernelSource.makeVoicingKernel(), rate, length, always, settings,
                             proximity);
}

// Goes through the host-facing parameter, which takes a value from 0 to 1, hence the conversion
// from centimetres. It leaves appliedDistance alone: the worker has to notice the change and take
// it over itself.
void setDistance(MirelaneProcessor& processor, float cm)
{
    auto* parameter = processor.parameters.getParameter("distance");
    parameter->setValueNotifyingHost(parameter->convertTo0to1(cm));
}
} // namespace

TEST(RestoreWorkerRules, ThreadCountLeavesTwoPhysicalCoresFree)
{
    // The table amounts to cores minus two, held between 2 and 8: 5 cores give 3, 10 give 8 and 64
    // still give 8. The lower bound wins on small machines, so 0 to 3 cores also give 2.
    const struct
    {
        int cores, threads;
    } cases[] = {{0, 2}, {1, 2}, {2, 2}, {3, 2}, {4, 2}, {5, 3}, {6, 4}, {9, 7}, {10, 8}, {16, 8}, {64, 8}};
    for (const auto& c : cases)
        EXPECT_EQ(restorerThreadCount(c.cores), c.threads) << c.cores << " cores";
}

TEST(RestoreWorkerRules, DistanceSettlesAfterMoreThan400MillisecondsOnAWrappingCounter)
{
    // The elapsed time is an unsigned 32-bit difference, so a wrap of the counter does no harm:
    // 0x90 - 0xFFFFFF00 is 0x190, which is 400 and not yet more than 400. For 5000 and 4999 the
    // difference is 4294967295 ms.
    const struct
    {
        juce::uint32 changedAt, now;
        bool settled;
    } cases[] = {
        {0u, 0u, false},
        {0u, 400u, false},
        {0u, 401u, true},
        {1000u, 1400u, false},
        {1000u, 1401u, true},
        {0xFFFFFF00u, 0x90u, false}, // 400 across the wrap
        {0xFFFFFF00u, 0x91u, true},  // 401 across the wrap
        {5000u, 4999u, true},        // a reading before the change is ~49 days later, not "not yet"
    };
    for (const auto& c : cases)
        EXPECT_EQ(distanceChangeSettled(c.changedAt, c.now), c.settled) << c.changedAt << " -> " << c.now;
}

TEST(ModelLookup, CandidatesBesideTheModuleInOrder)
{
    // The process id in the name keeps test programs running at the same time out of each other's
    // folders. Nothing is created yet; each case makes only the files it needs.
    const juce::File root =
        juce::File::getSpecialLocation(juce::File::tempDirectory)
            .getNonexistentChildFile(juce::String("mirelane-lookup-") + juce::String(::getpid()), "", false);
    // Follows the bundle layout, with the binary two levels below the bundle folder. The bundle's
    // Resources therefore lie beside the module's folder, while the second candidate is a
    // Resources folder inside it.
    const juce::File module =
        root.getChildFile("Mirelane Studio.vst3/Contents/x86_64-linux/Mirelane Studio.so");
    const juce::File bundleResources = root.getChildFile("Mirelane Studio.vst3/Contents/Resources/m.onnx");
    const juce::File moduleResources = module.getParentDirectory().getChildFile("Resources/m.onnx");
    const juce::File appData = root.getChildFile("config");
    const juce::File fallback =
        appData.getChildFile("Application Support").getChildFile("Mirelane Studio/m.onnx");

    // What is put at a candidate's place. The folder kind shows that a candidate beside the module
    // must be a file, not merely exist.
    enum Kind
    {
        none,
        file,
        folder
    };
    const struct
    {
        const char* what;
        Kind inBundle, inModuleFolder, inAppData;
        juce::File expected;
    } cases[] = {
        {"bundle's resources first", file, file, file, bundleResources},
        {"module folder's resources next", none, file, file, moduleResources},
        {"a folder named like the model is passed over", folder, file, none, moduleResources},
        {"nothing beside the module: the fallback, untested", none, none, none, fallback},
        {"folders only: the fallback", folder, folder, none, fallback},
        {"the fallback even when it is a folder", none, none, folder, fallback},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Clears what the case before left behind. On the first pass the root does not exist yet,
        // and deleting a missing file counts as success.
        ASSERT_TRUE(root.deleteRecursively());
        // A failed ASSERT in here leaves only the lambda: the test is marked as failed, but the
        // case still goes on to its lookup.
        auto make = [](const juce::File& f, Kind kind)
        {
            if (kind == file)
            {
                ASSERT_TRUE(f.getParentDirectory().createDirectory() && f.replaceWithText("model"));
            }
            if (kind == folder)
            {
                ASSERT_TRUE(f.createDirectory());
            }
        };
        make(bundleResources, c.inBundle);
        make(moduleResources, c.inModuleFolder);
        make(fallback, c.inAppData);
        EXPECT_EQ(findModelFileFrom(module, appData, "m.onnx").getFullPathName(),
                  c.expected.getFullPathName());
    }
    // An empty module path offers no place beside it, so the lookup goes straight to the fallback.
    // The last case left a folder there, which makes no difference to the result.
    EXPECT_EQ(findModelFileFrom(juce::File(), appData, "m.onnx").getFullPathName(),
              fallback.getFullPathName());
    root.deleteRecursively();
}

TEST(ModelLookup, UsablePathsAreExistingNonFolders)
{
    const juce::File folder =
        juce::File::getSpecialLocation(juce::File::tempDirectory)
            .getNonexistentChildFile(juce::String("mirelane-usable-") + juce::String(::getpid()), "", false);
    ASSERT_TRUE(folder.createDirectory());
    const juce::File model = folder.getChildFile("model.onnx");
    ASSERT_TRUE(model.replaceWithText("x"));
    EXPECT_TRUE(isUsableModelPath(model.getFullPathName()));
    EXPECT_FALSE(isUsableModelPath(folder.getFullPathName()));
    EXPECT_FALSE(isUsableModelPath(folder.getChildFile("missing.onnx").getFullPathName()));
    // An empty string, as when no path has been set, must be refused like a missing file.
    EXPECT_FALSE(isUsableModelPath({}));
    folder.deleteRecursively();
}

TEST_F(ModelHomeTest, ModuleIsThisProgramAndTheFallbackLiesInTheUsersConfigFolder)
{
    // readlink does not terminate its result. The zeroed buffer and the length of one less than
    // its size guarantee a closing zero.
    char resolved[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", resolved, sizeof(resolved) - 1), 0);
    EXPECT_EQ(ownModuleFile().getFullPathName(), juce::String(resolved));
    EXPECT_EQ(findModelFile(restoreModelFileName).getFullPathName(), modelPlace().getFullPathName());
    // Spells the path out in full, so that a change in how modelPlace or the lookup builds it
    // cannot slip through by changing both sides alike.
    EXPECT_EQ(modelPlace().getFullPathName(),
              home.getFullPathName() + "/.config/Application Support/Mirelane Studio/ridiz_small.onnx");
}

TEST(RestoreWorkerSettings, DistanceChoosesTheMicModelAndTheProximity)
{
    auto processor = std::make_unique<MirelaneProcessor>();
    // The proximity is ln(15 / cm) / ln(7.5), held between 0 and 1, where 7.5 is 15 cm over 2 cm.
    // At 10 cm that is 0.405 / 2.015, about 0.20; from 15 cm up it is 0, and from 2 cm down it is
    // 1.
    const double ln75 = std::log(7.5);
    const struct
    {
        // For type 0 the settings exist from 15.25 cm upwards, so 15.1 cm has none. Type 1 has
        // them at 10 cm as well, but with the modelled distance held at 0.15 m; the nearness then
        // shows only in the proximity.
        int micModel;
        float cm;
        bool micSettings;
        double metres;      // when there are settings
        std::int32_t stage; // preamp kind of those settings
        double supplyVolts; // and their supply
        double proximity;
    } cases[] = {
        {0, 30.0f, true, 0.30, 0, 24.0, 0.0},
        {0, 20.0f, true, 0.20, 0, 24.0, 0.0},
        {0, 15.5f, true, 0.155, 0, 24.0, 0.0},
        {0, 15.25f, true, 0.1525, 0, 24.0, 0.0},
        {0, 15.1f, false, 0.0, 0, 0.0, 0.0},
        {0, 15.0f, false, 0.0, 0, 0.0, 0.0},
        {0, 10.0f, false, 0.0, 0, 0.0, std::log(1.5) / ln75},
        {0, 7.5f, false, 0.0, 0, 0.0, std::log(2.0) / ln75},
        {0, 2.0f, false, 0.0, 0, 0.0, 1.0},
        {0, 1.0f, false, 0.0, 0, 0.0, 1.0},
        {1, 10.0f, true, 0.15, 1, 210.0, std::log(1.5) / ln75}, // a model type runs below 15.25 cm too
        {2, 20.0f, true, 0.20, 1, 250.0, 0.0},
        {5, 20.0f, true, 0.20, 0, 24.0, 0.0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "type " << c.micModel << " at " << c.cm << " cm");
        processor->micModelIndex.store(c.micModel);
        // Written directly, past the parameter and the debounce, because only the calculation from
        // an applied distance is of interest here.
        processor->appliedDistance.store(c.cm);
        const auto settings = processor->buildMicModelSettings();
        // Must stop the test on a mismatch, since the pointer is followed below whenever it is
        // set.
        ASSERT_EQ(settings != nullptr, c.micSettings);
        if (settings)
        {
            EXPECT_NEAR(settings->distanceM, c.metres, 1e-7);
            EXPECT_EQ(settings->stageKind, c.stage);
            EXPECT_EQ(settings->supplyVolts, c.supplyVolts);
        }
        EXPECT_NEAR(processor->proximityAmount(), c.proximity, 1e-12);
    }
    // The figures as they are usually quoted.
    processor->micModelIndex.store(0);
    processor->appliedDistance.store(10.0f);
    EXPECT_NEAR(processor->proximityAmount(), 0.20, 0.005);
    processor->appliedDistance.store(7.5f);
    EXPECT_NEAR(processor->proximityAmount(), 0.34, 0.005);
    processor->appliedDistance.store(20.0f);
    const auto type0 = processor->buildMicModelSettings();
    ASSERT_NE(type0, nullptr);
    // Compared exactly, so even a reordering of the arithmetic behind these two drives that
    // changes the last bit will show up here.
    EXPECT_EQ(type0->preampDrive, 0.3782667530647261);
    EXPECT_EQ(type0->transformerDrive, 8956.005710014195);
}

TEST_F(ModelHomeTest, CaptureBecomesAReadyTakeWithItsRenders)
{
    // The model has to be in place before the capture is handed over, because the worker may start
    // on it at once.
    installModel("identity.onnx");
    auto processor = preparedProcessor();
    const std::vector<float> voice = test_signals::voice(3 * 48000, hostRate);
    handCapture(*processor, voice, 96000);
    ASSERT_EQ(waitWhileCaptured(*processor), TakeState::ready) << processor->failureMessage;

    const Take* take = processor->currentTake.load();
    ASSERT_NE(take, nullptr);
    EXPECT_TRUE(processor->rendersReady.load());
    EXPECT_EQ(take->timelineStart, 96000);
    EXPECT_EQ(take->sampleRate, hostRate);
    // A capture has no name; only a dropped file brings one.
    EXPECT_TRUE(take->name.isEmpty());
    EXPECT_EQ(processor->restoreProgress.load(), 1.0f);
    EXPECT_GT(processor->lastRestoreSeconds, 0.0);
    EXPECT_NE(processor->restorer, nullptr);

    // The same road taken by hand: the restore job on the capture, then the renders at the
    // default 15 cm (no mic model, no proximity).
    VocalRestorer restorer(std::string(MIRELANE_TEST_MODELS_DIR) + "/identity.onnx", 2);
    const std::vector<float> restored48k = restoreVocalTake(restorer, voice, hostRate, always, {});
    const TakeRenders expected = rendersAt(restored48k, hostRate, voice.size(), nullptr, 0.0);
    ASSERT_EQ(expected.voicedFinished.size(), voice.size());
    // Sample-for-sample equality, not closeness: the worker must take the same steps with the same
    // settings as the lines above, and the calculation must be repeatable.
    EXPECT_EQ(take->restored, expected.restored);
    EXPECT_EQ(take->voiced, expected.voiced);
    EXPECT_EQ(take->finished, expected.finished);
    EXPECT_EQ(take->voicedFinished, expected.voicedFinished);
    for (const auto* render : {&take->restored, &take->voiced, &take->finished, &take->voicedFinished})
        EXPECT_TRUE(allFinite(*render));
    // The identity model gives the voice back.
    EXPECT_LT(test_signals::maxAbsDifference(take->restored, voice), 0.1);
}

TEST_F(ModelHomeTest, DroppedFileIsRestoredAtTheHostRate)
{
    installModel("unet.onnx");
    auto processor = preparedProcessor(48000.0);
    // A dropped file has no timeline position of its own, so it is placed at the processor's
    // current block position. The odd value 777 can be recognised in the take below.
    processor->blockPosition.store(777);
    ASSERT_TRUE(processor->importAudioFile(fixture("tone.wav"))); // 1 s at 44100 Hz
    ASSERT_EQ(waitWhileCaptured(*processor), TakeState::ready) << processor->failureMessage;

    const Take* take = processor->currentTake.load();
    ASSERT_NE(take, nullptr);
    EXPECT_EQ(take->sampleRate, 48000.0);
    EXPECT_EQ(take->timelineStart, 777);
    EXPECT_EQ(take->name, "tone");
    // One second at 44100 Hz has to come out as 48000 samples. A take left at the file's rate
    // would have 44100.
    ASSERT_EQ(take->restored.size(), 48000u);
    EXPECT_EQ(take->voicedFinished.size(), 48000u);
    EXPECT_FALSE(processor->importPending.load());
    // Half the left channel's 0.5 sine, at 440 Hz of the new rate.
    EXPECT_NEAR(toneAmplitude(take->restored.data(), take->restored.size(), 48000.0), 0.25, 0.05);
}

TEST_F(ModelHomeTest, TraceLinesOfARestoreAndARebuild)
{
    // In this style the child starts the program afresh and runs only this test, rather than
    // forking a process whose other threads would be missing in the copy.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    installModel("identity.onnx");
    // The pattern may match anywhere in the child's error output, but its four lines must follow
    // one another directly. Exit codes 2 and 3 tell a failed restore from a rebuild that did not
    // come; either one fails the check for 0. Destroying the processor before the exit ends its
    // work first, and std::_Exit then skips the static destructors.
    EXPECT_EXIT(
        {
            setenv("MIRELANE_TRACE", "1", 1);
            auto processor = preparedProcessor(44100.0);
            // A dropped file reports the capture counter, which is 0 here.
            processor->importAudioFile(fixture("tone.wav"));
            if (waitWhileCaptured(*processor) != TakeState::ready)
                std::_Exit(2);
            const std::size_t before = publishedCount(*processor);
            setDistance(*processor, 20.0f);
            if (!waitFor(
                    [&]
                    { return publishedCount(*processor) == before + 2 && processor->rendersReady.load(); }))
                std::_Exit(3);
            processor.reset();
            // Straight out: the suite's JUCE environment is still up in this child.
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0),
        "\\[mirelane\\] restore: start, 0\\.00 s at 44100\n"
        "\\[mirelane\\] restore: vocal restorer\n"
        "\\[mirelane\\] restore: ready in [0-9]+\\.[0-9][0-9] s\n"
        "\\[mirelane\\] finish: rebuilt for the saved take\n");
}

namespace
{
// The first four keep a restorer from being made at all. The last three load as a model and fail
// only when it is used, which decides whether a later capture can recover.
enum class Fault
{
    noFile,
    folder,
    truncated,
    notOnnx,
    wrongInput,
    wrongOutput,
    wrongShape
};
} // namespace

TEST_F(ModelHomeTest, ModelFaultsEndCleanlyWithTheirMessageAndKeepTheTake)
{
    // Each case runs two captures on one processor: the first with the fault, the second after a
    // good model has been put in its place.
    const struct
    {
        const char* what;
        Fault fault;
        const char* message; // the whole text, or a part of the runtime's own
        bool exact;
        bool retried; // a failed creation is tried again; a created restorer is kept
    } cases[] = {
        {"no model file", Fault::noFile, "restorer model not found", true, true},
        {"a folder named like the model", Fault::folder, "restorer model not found", true, true},
        {"a truncated model", Fault::truncated, "Protobuf parsing failed", false, true},
        {"a file that is no model", Fault::notOnnx, "Protobuf parsing failed", false, true},
        {"wrong input name", Fault::wrongInput, "stft", false, false},
        {"wrong output name", Fault::wrongOutput, "out", false, false},
        {"wrong output shape", Fault::wrongShape, "values", false, false},
    };
    const std::vector<float> voice = test_signals::voice(48000, hostRate);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        // The cases share one home folder, so the model of the case before must go first.
        removeModel();
        const juce::File identity = juce::File(MIRELANE_TEST_MODELS_DIR).getChildFile("identity.onnx");
        switch (c.fault)
        {
        case Fault::noFile:
            break;
        case Fault::folder:
            ASSERT_TRUE(modelPlace().createDirectory());
            break;
        case Fault::truncated:
        {
            juce::MemoryBlock bytes;
            ASSERT_TRUE(identity.loadFileAsData(bytes));
            ASSERT_TRUE(modelPlace().getParentDirectory().createDirectory());
            // Half of a valid file: it exists and passes the lookup, so the failure has to come
            // from parsing it.
            ASSERT_TRUE(modelPlace().replaceWithData(bytes.getData(), bytes.getSize() / 2));
            break;
        }
        case Fault::notOnnx:
            ASSERT_TRUE(modelPlace().getParentDirectory().createDirectory());
            ASSERT_TRUE(modelPlace().replaceWithText("this is not a model\n"));
            break;
        case Fault::wrongInput:
            installModel("wrong_input.onnx");
            break;
        case Fault::wrongOutput:
            installModel("wrong_output.onnx");
            break;
        case Fault::wrongShape:
            installModel("short_output.onnx");
            break;
        }

        auto processor = preparedProcessor();
        // Gives the failure something to destroy. The checks below want this same take still
        // current, still the only one, and still marked as having its renders.
        const Take* previous = publishReadyTake(*processor, 1000, 0.25f);
        handCapture(*processor, voice, 0);
        ASSERT_EQ(waitWhileCaptured(*processor), TakeState::failed);
        const juce::String message = processor->failureMessage;
        if (c.exact)
            EXPECT_EQ(message, c.message);
        else
            EXPECT_THAT(message.toStdString(), HasSubstr(c.message));
        EXPECT_EQ(processor->currentTake.load(), previous);
        EXPECT_EQ(publishedCount(*processor), 1u);
        EXPECT_TRUE(processor->rendersReady.load());
        // A restorer that was created is kept even though its run failed; one that could not be
        // created stays null, so the next capture tries again.
        EXPECT_EQ(processor->restorer != nullptr, !c.retried);

        // The fault is mended; the next capture restores unless the restorer was already made.
        installModel("identity.onnx");
        handCapture(*processor, voice, 0);
        const int state = waitWhileCaptured(*processor);
        if (c.retried)
        {
            EXPECT_EQ(state, TakeState::ready) << processor->failureMessage;
            EXPECT_NE(processor->currentTake.load(), previous);
        }
        else
        {
            // The kept restorer still holds the faulty model, so the good file now on disk is not
            // read and the same message comes back.
            EXPECT_EQ(state, TakeState::failed);
            EXPECT_EQ(processor->failureMessage, message);
            EXPECT_EQ(processor->currentTake.load(), previous);
        }
    }
}

TEST_F(ModelHomeTest, FailedDropIsNotRestoredInPlaceOfTheNextCapture)
{
    auto processor = preparedProcessor();
    // The import succeeds without a model, since reading the file does not need one. The failure
    // comes later, from the worker.
    ASSERT_TRUE(processor->importAudioFile(fixture("tone.wav")));
    ASSERT_EQ(waitWhileCaptured(*processor), TakeState::failed);
    EXPECT_EQ(processor->failureMessage, "restorer model not found");

    installModel("identity.onnx");
    // Two seconds, where the dropped tone lasts one, so the length alone shows which of the two
    // was restored. The start of 5000 and the empty name confirm it.
    const std::vector<float> voice = test_signals::voice(2 * 48000, hostRate);
    handCapture(*processor, voice, 5000);
    ASSERT_EQ(waitWhileCaptured(*processor), TakeState::ready) << processor->failureMessage;
    const Take* take = processor->currentTake.load();
    ASSERT_NE(take, nullptr);
    EXPECT_EQ(take->restored.size(), voice.size());
    EXPECT_EQ(take->timelineStart, 5000);
    EXPECT_TRUE(take->name.isEmpty());
}

TEST_F(ModelHomeTest, StoppingDuringARestorePublishesNothing)
{
    installModel("unet.onnx");
    // A minute of sound keeps the restore busy long enough for the stop to arrive in the middle of
    // it.
    const std::vector<float> voice = test_signals::noise(60 * 48000, 0.1, 3);
    for (const bool byExitRequest : {false, true})
    {
        SCOPED_TRACE(byExitRequest ? "the thread's exit request" : "the quit flag");
        auto processor = preparedProcessor();
        const Take* previous = publishReadyTake(*processor, 1000, 0.25f);
        handCapture(*processor, voice, 0);
        // Running: the first chunk has been reported.
        ASSERT_TRUE(waitFor([&] { return processor->restoreProgress.load() > 0.03f; }));
        // Confirms that the restore has not finished by itself; otherwise the stop below would
        // prove nothing.
        ASSERT_EQ(processor->takeState.load(), TakeState::captured);
        if (byExitRequest)
            processor->signalThreadShouldExit();
        else
            processor->quitting.store(true);
        // A stopped restore ends in idle, not failed: it is not an error to show to the user.
        EXPECT_EQ(waitWhileCaptured(*processor), TakeState::idle);
        EXPECT_EQ(processor->currentTake.load(), previous);
        EXPECT_EQ(publishedCount(*processor), 1u);
        if (byExitRequest)
        {
            EXPECT_TRUE(processor->waitForThreadToExit(20000));
        }
    }
}

// Starts each test from a take the worker restored itself, at the default 15 cm and with its
// renders. The tests then move the distance or the state and watch what is published.
class DistanceTest : public ModelHomeTest
{
  protected:
    void SetUp() override
    {
        ModelHomeTest::SetUp();
        installModel("identity.onnx");
        processor = preparedProcessor();
        handCapture(*processor, test_signals::voice(2 * 48000, hostRate), 1000);
        ASSERT_EQ(waitWhileCaptured(*processor), TakeState::ready) << processor->failureMessage;
        restoredTake = processor->currentTake.load();
    }
    void TearDown() override
    {
        // The processor goes first, so that its worker is no longer running when the base class
        // clears up the home folder.
        processor.reset();
        ModelHomeTest::TearDown();
    }

    std::unique_ptr<MirelaneProcessor> processor;
    // Owned by the processor. The tests read it after newer takes have been published, which
    // relies on superseded takes being kept in the list.
    const Take* restoredTake = nullptr;
};

TEST_F(DistanceTest, SteadyNewDistanceRebuildsOnceAfterTheDebounce)
{
    const std::size_t before = publishedCount(*processor);
    // Read before the change is made, so the measured wait can only be too long, not too short,
    // and the lower bound of 0.4 s holds on a slow machine too.
    const auto changed = std::chrono::steady_clock::now();
    setDistance(*processor, 20.0f);
    ASSERT_TRUE(waitFor([&] { return publishedCount(*processor) > before; }));
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - changed).count();
    EXPECT_GE(waited, 0.4);

    // The count alone is not enough to wait for: the renders flag must be up as well before the
    // takes are compared.
    ASSERT_TRUE(
        waitFor([&] { return publishedCount(*processor) == before + 2 && processor->rendersReady.load(); }));
    // Longer than the 400 ms debounce, so a second rebuild set off by the same change would have
    // begun to show in the count.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(publishedCount(*processor), before + 2);
    EXPECT_EQ(processor->takeState.load(), TakeState::ready);
    EXPECT_EQ(processor->appliedDistance.load(), 20.0f);

    // First the take without renders, then with renders made at 20 cm; the restored render
    // stays the one the restore made, sample for sample.
    const Take* bare = publishedAt(*processor, before);
    const Take* rebuilt = publishedAt(*processor, before + 1);
    ASSERT_NE(bare, nullptr);
    ASSERT_NE(rebuilt, nullptr);
    EXPECT_EQ(processor->currentTake.load(), rebuilt);
    EXPECT_FALSE(bare->hasRenders());
    for (const Take* t : {bare, rebuilt})
    {
        EXPECT_EQ(t->restored, restoredTake->restored);
        EXPECT_EQ(t->timelineStart, restoredTake->timelineStart);
        EXPECT_EQ(t->sampleRate, restoredTake->sampleRate);
        EXPECT_EQ(t->name, restoredTake->name);
    }
    // Type 0 at 0.2 m, the settings that 20 cm calls for. The proximity passed below is 0, because
    // 20 cm lies beyond 15 cm.
    const MicModelSettings at20 = makeMicModelSettings(0, 0.0, 0.2);
    const TakeRenders expected = rendersAt(resampleWindowedSinc(restoredTake->restored, hostRate, 48000.0),
                                           hostRate, restoredTake->restored.size(), &at20, 0.0);
    EXPECT_EQ(rebuilt->voiced, expected.voiced);
    EXPECT_EQ(rebuilt->finished, expected.finished);
    EXPECT_EQ(rebuilt->voicedFinished, expected.voicedFinished);
    // Guards against a rebuild that merely copies the old renders: the new distance must be
    // audible in the result.
    EXPECT_NE(rebuilt->voiced, restoredTake->voiced);
}

TEST_F(DistanceTest, ShortExcursionBackToTheAppliedDistanceTriggersNothing)
{
    const std::size_t before = publishedCount(*processor);
    setDistance(*processor, 20.0f);
    // Well inside the 400 ms debounce. The second pause is well beyond it, so a rebuild that was
    // still pending would have started by then.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    setDistance(*processor, 15.0f);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_EQ(publishedCount(*processor), before);
    EXPECT_EQ(processor->currentTake.load(), restoredTake);
    EXPECT_TRUE(processor->rendersReady.load());
    EXPECT_EQ(processor->appliedDistance.load(), 15.0f);
}

TEST_F(DistanceTest, ChangesWhileNotReadyWaitForAReadyTake)
{
    const std::size_t before = publishedCount(*processor);
    processor->takeState.store(TakeState::idle);
    setDistance(*processor, 25.0f);
    // Twice the debounce. The distance has long settled, yet appliedDistance must stay at 15: were
    // it taken over now, the change would be lost by the time the take is ready.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_EQ(publishedCount(*processor), before);
    EXPECT_EQ(processor->appliedDistance.load(), 15.0f);

    processor->takeState.store(TakeState::ready);
    ASSERT_TRUE(
        waitFor([&] { return publishedCount(*processor) == before + 2 && processor->rendersReady.load(); }));
    EXPECT_EQ(processor->appliedDistance.load(), 25.0f);
}

TEST_F(DistanceTest, CaptureStartCancelsARebuild)
{
    // A long take without renders, as a state load leaves it.
    auto loaded = std::make_unique<Take>();
    // Three minutes of sound make the rebuild slow enough to be caught while it is running.
    loaded->restored = test_signals::noise(180 * 48000, 0.1, 11);
    processor->publishTake(std::move(loaded),
                           [this]
                           {
                               processor->rendersReady.store(false);
                               processor->rebuildRenders.store(true);
                           });
    const std::size_t before = publishedCount(*processor);
    // The worker clears the request when it takes it up, so from here on the rebuild is under way
    // and the new state interrupts it instead of preventing it.
    ASSERT_TRUE(waitFor([&] { return !processor->rebuildRenders.load(); }));
    processor->takeState.store(TakeState::capturing);

    // The worker is sequential: a rebuild that ran on would publish its take before this
    // capture's restore, so the capture must be the only take published after the load.
    const std::vector<float> capture = test_signals::voice(48000, hostRate);
    handCapture(*processor, capture, 777);
    ASSERT_EQ(waitWhileCaptured(*processor), TakeState::ready) << processor->failureMessage;
    // The count was read after the load, so exactly one more take is allowed: the capture's.
    EXPECT_EQ(publishedCount(*processor), before + 1);
    const Take* restored = processor->currentTake.load();
    EXPECT_EQ(restored->restored.size(), capture.size());
    EXPECT_EQ(restored->timelineStart, 777);
}

TEST_F(DistanceTest, LoadedTakeKeepsItsRestoredRenderAndGetsRenders)
{
    juce::MemoryBlock state;
    processor->getStateInformation(state);

    // A second processor shows that the saved state alone is enough; it has neither the capture
    // nor the first one's renders.
    auto fresh = preparedProcessor();
    fresh->setStateInformation(state.getData(), (int)state.getSize());
    const Take* loaded = fresh->currentTake.load();
    ASSERT_NE(loaded, nullptr);
    ASSERT_TRUE(waitFor([&] { return fresh->rendersReady.load(); }));
    const Take* rebuilt = fresh->currentTake.load();
    // The renders come in a newly published take. The loaded one is not altered in place, so a
    // reader that still holds it sees no change.
    ASSERT_NE(rebuilt, loaded);
    EXPECT_EQ(rebuilt->restored, loaded->restored);
    ASSERT_EQ(rebuilt->voicedFinished.size(), loaded->restored.size());
    // Rebuilt from the stored 24-bit take, so within its quantisation of the original renders.
    EXPECT_LT(test_signals::maxAbsDifference(rebuilt->voicedFinished, restoredTake->voicedFinished), 1e-4);
}

// Faults of the runtime library are final for the life of the module, so each runs in a copy of
// this program in a folder of its own, beside a missing or wrong library.
TEST(RestoreWorkerInACopy, ReportsTwoCaptures)
{
    // In an ordinary run of the suite this test skips itself. Only the parent test below sets the
    // variable, for the copy it starts.
    if (std::getenv("MIRELANE_RESTORE_IN_A_COPY") == nullptr)
        GTEST_SKIP() << "runs only inside the copied program";
    auto processor = preparedProcessor();
    const std::vector<float> voice = test_signals::voice(48000, hostRate);
    // Two captures in one process show that the second restore reports the fault again, rather
    // than hanging or staying silent.
    for (int attempt = 1; attempt <= 2; ++attempt)
    {
        handCapture(*processor, voice, 0);
        const int state = waitWhileCaptured(*processor);
        // The parent test searches the output for this exact wording, so the format and the
        // strings it looks for must change together.
        std::printf("attempt %d: state %d: %s\n", attempt, state, processor->failureMessage.toRawUTF8());
    }
}

TEST_F(ModelHomeTest, RuntimeLibraryFaultsAreReportedForEveryRestore)
{
    installModel("identity.onnx");
    Dl_info maths{};
    // Finds the file that holds the C library's cos: a real shared library present on the machine
    // that loads without trouble but is not the runtime.
    ASSERT_NE(dladdr(dlsym(RTLD_DEFAULT, "cos"), &maths), 0);
    const struct
    {
        const char* what;
        const char* library; // linked in under the runtime's name, or none
        const char* message;
        bool exact;
    } cases[] = {
        {"no runtime library", nullptr, "libonnxruntime.so.1.20.1 is missing beside the plug-in (", false},
        {"a library that is not the runtime", maths.dli_fname,
         "libonnxruntime.so.1.20.1 is the wrong version", true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        const juce::File folder = home.getChildFile("program");
        // The library is looked for beside the program, so each case starts from an empty folder
        // without the link of the one before.
        folder.deleteRecursively();
        ASSERT_TRUE(folder.createDirectory());
        const juce::File copy = folder.getChildFile("processor_tests");
        ASSERT_TRUE(ownModuleFile().copyFileTo(copy));
        ASSERT_TRUE(copy.setExecutePermission(true));
        if (c.library != nullptr)
        {
            ASSERT_TRUE(juce::File(c.library).createSymbolicLink(
                folder.getChildFile("libonnxruntime.so.1.20.1"), true));
        }

        juce::ChildProcess child;
        // The child inherits the environment as it is at its start. The variable is removed right
        // afterwards, so that the copy-only test still skips itself in this process.
        setenv("MIRELANE_RESTORE_IN_A_COPY", "1", 1);
        const bool started =
            child.start(juce::StringArray{copy.getFullPathName(), "--gtest_filter=RestoreWorkerInACopy.*"});
        unsetenv("MIRELANE_RESTORE_IN_A_COPY");
        ASSERT_TRUE(started);
        // Reading until the output closes comes before the wait: a child whose pipe is full would
        // block, and waiting first could then run into the time limit.
        const juce::String output = child.readAllProcessOutput();
        ASSERT_TRUE(child.waitForProcessToFinish(120000));
        EXPECT_EQ(child.getExitCode(), 0u) << output;

        for (const char* attempt : {"attempt 1: state 4: ", "attempt 2: state 4: "})
        {
            // Takes the text between the attempt's prefix and the end of its line. If the prefix
            // is missing the result is empty, and the comparison fails with the whole output
            // shown.
            const juce::String line =
                output.fromFirstOccurrenceOf(attempt, false, false).upToFirstOccurrenceOf("\n", false, false);
            if (c.exact)
                EXPECT_EQ(line, c.message) << output;
            else
                EXPECT_THAT(line.toStdString(), StartsWith(c.message)) << output;
        }
    }
}
