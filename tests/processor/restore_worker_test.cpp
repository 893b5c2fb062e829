#include "restore_worker_test_helpers.h"

#include "processor/restore_worker.h"

#include "renders/mic_model_settings.h"

#include <cmath>
#include <limits>
#include <memory>

TEST(RestoreWorkerRules, ThreadCountLeavesTwoPhysicalCoresFree)
{
    const struct
    {
        int cores, threads;
    } cases[] = {{0, 2}, {1, 2}, {2, 2}, {3, 2}, {4, 2}, {5, 3}, {6, 4}, {9, 7}, {10, 8}, {16, 8}, {64, 8}};
    for (const auto& c : cases)
        EXPECT_EQ(restorerThreadCount(c.cores), c.threads) << c.cores << " cores";
}

TEST(RestoreWorkerRules, DistanceSettlesAfterMoreThan400MillisecondsOnAWrappingCounter)
{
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
    const juce::File root = juce::File::getSpecialLocation(juce::File::tempDirectory)
                                .getNonexistentChildFile("mirelane-lookup", "", false);
    const juce::File module =
        root.getChildFile("Mirelane Studio.vst3/Contents/x86_64-linux/Mirelane Studio.so");
    const juce::File bundleResources = root.getChildFile("Mirelane Studio.vst3/Contents/Resources/m.onnx");
    const juce::File moduleResources = module.getParentDirectory().getChildFile("Resources/m.onnx");
    const juce::File appData = root.getChildFile("config");
    const juce::File fallback =
        appData.getChildFile("Application Support").getChildFile("Mirelane Studio/m.onnx");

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
        ASSERT_TRUE(root.deleteRecursively());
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
    EXPECT_EQ(findModelFileFrom(juce::File(), appData, "m.onnx").getFullPathName(),
              fallback.getFullPathName());
    root.deleteRecursively();
}

TEST(ModelLookup, UsablePathsAreExistingNonFolders)
{
    const juce::File folder = juce::File::getSpecialLocation(juce::File::tempDirectory)
                                  .getNonexistentChildFile("mirelane-usable", "", false);
    ASSERT_TRUE(folder.createDirectory());
    const juce::File model = folder.getChildFile("model.onnx");
    ASSERT_TRUE(model.replaceWithText("x"));
    EXPECT_TRUE(isUsableModelPath(model.getFullPathName()));
    EXPECT_FALSE(isUsableModelPath(folder.getFullPathName()));
    EXPECT_FALSE(isUsableModelPath(folder.getChildFile("missing.onnx").getFullPathName()));
    EXPECT_FALSE(isUsableModelPath({}));
    folder.deleteRecursively();
}

TEST_F(ModelHomeTest, ModuleIsThisProgramAndTheFallbackLiesInTheUsersConfigFolder)
{
    char resolved[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", resolved, sizeof(resolved) - 1), 0);
    EXPECT_EQ(ownModuleFile().getFullPathName(), juce::String(resolved));
    EXPECT_EQ(findModelFile(restoreModelFileName).getFullPathName(), modelPlace().getFullPathName());
    EXPECT_EQ(modelPlace().getFullPathName(),
              home.getFullPathName() + "/.config/Application Support/Mirelane Studio/ridiz_small.onnx");
}

TEST(RestoreWorkerSettings, DistanceChoosesTheMicModelAndTheProximity)
{
    auto processor = std::make_unique<MirelaneProcessor>();
    const double ln75 = std::log(7.5);
    const struct
    {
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
        processor->appliedDistance.store(c.cm);
        const auto settings = processor->buildMicModelSettings();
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
    EXPECT_EQ(type0->preampDrive, 0.3782667530647261);
    EXPECT_EQ(type0->transformerDrive, 8956.005710014195);
}
