/*
 * Pins the parameter records that makeMicModelSettings builds from a type, a gain in dB and a
 * distance. The default record is checked first, and type 0 is then stated as a few changes to it,
 * so a changed default can show up in several tests. Whole records are compared through one
 * field-by-field helper, while another evaluates the filter sections at a chosen frequency to
 * check the voicing by its response and not only by its coefficients.
 */
#include "renders/mic_model_settings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>

namespace
{
// Field-by-field comparison (the record has padding, so no memcmp).
void expectSameRecord(const MicModelSettings& a, const MicModelSettings& b)
{
    // Doubles are compared exactly, as equal arguments must give bit-for-bit equal constants. A
    // field added to the record has to be added here by hand, or the tests built on this helper
    // will not notice it.
    EXPECT_EQ(a.stageKind, b.stageKind);
    EXPECT_EQ(a.fetIdss, b.fetIdss);
    EXPECT_EQ(a.fetPinchOffVolts, b.fetPinchOffVolts);
    EXPECT_EQ(a.triodeMu, b.triodeMu);
    EXPECT_EQ(a.triodeEx, b.triodeEx);
    EXPECT_EQ(a.triodeKg1, b.triodeKg1);
    EXPECT_EQ(a.triodeKp, b.triodeKp);
    EXPECT_EQ(a.triodeKvb, b.triodeKvb);
    EXPECT_EQ(a.supplyVolts, b.supplyVolts);
    EXPECT_EQ(a.loadOhms, b.loadOhms);
    EXPECT_EQ(a.biasOhms, b.biasOhms);
    EXPECT_EQ(a.feedbackLoopGain, b.feedbackLoopGain);
    EXPECT_EQ(a.inputRangeVolts, b.inputRangeVolts);
    EXPECT_EQ(a.preampDrive, b.preampDrive);
    EXPECT_EQ(a.coreScale, b.coreScale);
    EXPECT_EQ(a.coreAlpha, b.coreAlpha);
    EXPECT_EQ(a.coreReversibility, b.coreReversibility);
    EXPECT_EQ(a.corePinning, b.corePinning);
    EXPECT_EQ(a.couplingCornerHz, b.couplingCornerHz);
    EXPECT_EQ(a.transformerDrive, b.transformerDrive);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(a.transformerState[i], b.transformerState[i]);
    EXPECT_EQ(a.transformerEnabled, b.transformerEnabled);
    EXPECT_EQ(a.sectionCount, b.sectionCount);
    // All sixteen rows are compared, not just the first sectionCount, so stray values in unused
    // rows are found too.
    for (int r = 0; r < 16; ++r)
        for (int c = 0; c < 5; ++c)
            EXPECT_EQ(a.sections[r][c], b.sections[r][c]) << "section " << r << " coefficient " << c;
    EXPECT_EQ(a.referenceDistanceM, b.referenceDistanceM);
    EXPECT_EQ(a.distanceM, b.distanceM);
    EXPECT_EQ(a.shelfFactor, b.shelfFactor);
}

// Gain in dB of the record's section cascade at hz (48 kHz).
double cascadeGainDb(const MicModelSettings& s, double hz)
{
    // The point on the unit circle for hz; its inverse z1 is a delay of one sample and z2 of two.
    const std::complex<double> z = std::polar(1.0, 2.0 * M_PI * hz / 48000.0);
    const std::complex<double> z1 = 1.0 / z, z2 = z1 * z1;
    std::complex<double> h = 1.0;
    for (int r = 0; r < s.sectionCount; ++r)
    {
        // Each row holds b0, b1, b2, a1, a2 with a0 taken as 1. A record with no sections leaves h
        // at 1, which is 0 dB.
        const double* c = s.sections[r];
        h *= (c[0] + c[1] * z1 + c[2] * z2) / (1.0 + c[3] * z1 + c[4] * z2);
    }
    return 20.0 * std::log10(std::abs(h));
}
} // namespace

TEST(MicModelSettings, DefaultRecord)
{
    const MicModelSettings s;
    EXPECT_EQ(s.stageKind, 0);
    EXPECT_EQ(s.preampDrive, 0.0);
    EXPECT_TRUE(s.transformerEnabled);
    EXPECT_EQ(s.inputRangeVolts, 2.0);
    EXPECT_EQ(s.couplingCornerHz, 12.0);
    EXPECT_EQ(s.transformerDrive, 1.0);
    EXPECT_EQ(s.sectionCount, 0);
    EXPECT_EQ(s.referenceDistanceM, 0.15);
    EXPECT_EQ(s.distanceM, 0.15);
    EXPECT_EQ(s.shelfFactor, 0.5);
    for (int r = 0; r < 16; ++r)
        for (int c = 0; c < 5; ++c)
            EXPECT_EQ(s.sections[r][c], 0.0);
}

TEST(MicModelSettings, TypeZeroRecord)
{
    const MicModelSettings s = makeMicModelSettings(0, 0.0, 0.2);
    // Type 0 differs from the default record in just the five fields set below; the rest,
    // including a section count of 0, must keep its default.
    MicModelSettings expected;
    expected.inputRangeVolts = 3.0;
    expected.preampDrive = 0.3782667530647261;
    expected.couplingCornerHz = 6.0;
    expected.transformerDrive = 8956.005710014195;
    expected.distanceM = 0.2;
    expectSameRecord(s, expected);
}

TEST(MicModelSettings, TriodeRecords)
{
    const MicModelSettings one = makeMicModelSettings(1, 0.0, 0.5);
    // Types 1 and 2 both use stage kind 1, so the type argument and stageKind are not
    // interchangeable.
    EXPECT_EQ(one.stageKind, 1);
    EXPECT_EQ(one.supplyVolts, 210.0);
    EXPECT_EQ(one.loadOhms, 100000.0);
    EXPECT_EQ(one.biasOhms, 2000.0);
    EXPECT_EQ(one.feedbackLoopGain, 2.0);
    EXPECT_EQ(one.inputRangeVolts, 60.0);
    EXPECT_EQ(one.preampDrive, 11.20664023814982);
    EXPECT_EQ(one.transformerDrive, 19762.815267465314);
    EXPECT_EQ(one.triodeMu, 34.0);
    EXPECT_EQ(one.distanceM, 0.5);
    ASSERT_EQ(one.sectionCount, 9);
    // Rows from the ninth index on must be zero, which shows that the table was copied into a
    // clean record.
    for (int r = 0; r < 16; ++r)
        for (int c = 0; c < 5; ++c)
            EXPECT_EQ(one.sections[r][c], r < 9 ? voicingSectionsType1[r][c] : 0.0);

    const MicModelSettings two = makeMicModelSettings(2, 0.0, 0.5);
    EXPECT_EQ(two.stageKind, 1);
    EXPECT_EQ(two.triodeMu, 36.0);
    EXPECT_EQ(two.triodeKg1, 1500.0);
    EXPECT_EQ(two.supplyVolts, 250.0);
    EXPECT_EQ(two.biasOhms, 1500.0);
    EXPECT_EQ(two.feedbackLoopGain, 0.0);
    EXPECT_EQ(two.inputRangeVolts, 8.0);
    EXPECT_EQ(two.preampDrive, 0.4735399198193874);
    EXPECT_EQ(two.transformerDrive, 3501.8162078337127);
    EXPECT_EQ(two.couplingCornerHz, 6.0);
    ASSERT_EQ(two.sectionCount, 7);
    for (int r = 0; r < 16; ++r)
        for (int c = 0; c < 5; ++c)
            EXPECT_EQ(two.sections[r][c], r < 7 ? voicingSectionsType2[r][c] : 0.0);
}

TEST(MicModelSettings, UnknownTypesGiveTypeZero)
{
    // 3 and -1 are the nearest values outside the known range of 0 to 2.
    for (int type : {7, -1, 3, 100})
        expectSameRecord(makeMicModelSettings(type, 0.0, 0.2), makeMicModelSettings(0, 0.0, 0.2));
}

TEST(MicModelSettings, GainMovesOnlyTheDrives)
{
    for (int type = 0; type <= 2; ++type)
    {
        const MicModelSettings base = makeMicModelSettings(type, 0.0, 0.3);
        // 20 log10(2) is about 6.02 dB, an exact doubling as an amplitude ratio, so both drives
        // must double.
        const MicModelSettings hot = makeMicModelSettings(type, 20.0 * std::log10(2.0), 0.3);
        EXPECT_NEAR(hot.preampDrive, 2.0 * base.preampDrive, 1e-12 * base.preampDrive);
        EXPECT_NEAR(hot.transformerDrive, 2.0 * base.transformerDrive, 1e-12 * base.transformerDrive);
        // With the two drives put back, the whole record has to equal the base; this catches a
        // gain that leaks into any other compared field.
        MicModelSettings sameDrives = hot;
        sameDrives.preampDrive = base.preampDrive;
        sameDrives.transformerDrive = base.transformerDrive;
        expectSameRecord(sameDrives, base);
    }
}

TEST(MicModelSettings, SectionCascadesHaveTheirVoicing)
{
    const MicModelSettings one = makeMicModelSettings(1, 0.0, 0.15);
    const MicModelSettings two = makeMicModelSettings(2, 0.0, 0.15);
    for (const MicModelSettings* s : {&one, &two})
        for (int r = 0; r < s->sectionCount; ++r)
        {
            const double* c = s->sections[r];
            // At 0 Hz z is 1, so the section's gain is the plain sum of its numerator over that of
            // its denominator. Checking each row alone keeps errors in two sections from
            // cancelling out.
            EXPECT_NEAR((c[0] + c[1] + c[2]) / (1.0 + c[3] + c[4]), 1.0, 1e-4) << "section " << r;
        }
    // Steps of 10 percent spread the points evenly over the octaves: 58 of them from 20 Hz to
    // about 4.6 kHz.
    for (double hz = 20.0; hz < 5000.0; hz *= 1.1)
        EXPECT_NEAR(cascadeGainDb(one, hz), 0.0, 0.1) << hz << " Hz";
    EXPECT_NEAR(cascadeGainDb(one, 8000.0), -1.2, 0.15);
    for (double hz = 20.0; hz < 3000.0; hz *= 1.1)
        EXPECT_NEAR(cascadeGainDb(two, hz), 0.0, 0.15) << hz << " Hz";
    // Type 2 rises at the top where type 1 falls, so swapped section tables would fail here.
    EXPECT_NEAR(cascadeGainDb(two, 10000.0), 4.6, 0.15);
}
