/*
 * Runs parseCommandLine on whole argument lists. Accepted lists are checked by the fields they
 * leave in a SequenceConfig, refused ones by how the error text begins. Most accepted lists fill a
 * fresh configuration, so a field that no option names shows its default; a few reuse one to show
 * that a later call overwrites what an earlier one set. Motions are compared with the presets of
 * SequenceConfig, not with numbers, so a preset can be retuned without touching these checks.
 */
#include "AR/SceneGen/CommandLine.h"

#include <gtest/gtest.h>

#include <cmath>

namespace AR {
namespace SceneGen {
namespace {

TEST(CommandLine, OptionsFillTheConfiguration) {
    SequenceConfig c;
    std::string folder, error;
    ASSERT_TRUE(parseCommandLine({"--duration", "6", "out", "--size", "64x48", "--rate", "20", "--variant", "faults",
                                  "--supersample", "1", "--seed", "9"},
                                 c, folder, error))
        << error;
    EXPECT_EQ(folder, "out");
    EXPECT_EQ(c.durationSeconds, 6.0);
    EXPECT_EQ(c.rig.width, 64);
    EXPECT_EQ(c.rig.height, 48);
    EXPECT_EQ(c.rig.rateHz, 20.0);
    EXPECT_EQ(c.variant, Variant::Faults);
    EXPECT_EQ(c.supersample, 1);
    EXPECT_EQ(c.trajectory.seed, 9u);

    // The harder motions keep a seed given before them; a rolling-shutter rig.
    SequenceConfig p;
    // A motion brings its own trajectory settings, so a seed given before it is the hard order:
    // copying the whole pan preset over the trajectory would lose the 4.
    ASSERT_TRUE(parseCommandLine({"out", "--seed", "4", "--motion", "pan", "--line-time", "3e-5"}, p, folder, error))
        << error;
    EXPECT_EQ(p.trajectory.yawAmplitude, SequenceConfig::panTrajectory().yawAmplitude);
    // Without this the line above could pass with --motion ignored, if the two presets had the
    // same amplitude.
    EXPECT_NE(p.trajectory.yawAmplitude, SequenceConfig::defaultTrajectory().yawAmplitude);
    EXPECT_EQ(p.trajectory.seed, 4u);
    EXPECT_EQ(p.rig.lineTime, 3e-5);
    SequenceConfig w;
    ASSERT_TRUE(parseCommandLine({"out", "--motion", "walk", "--variant", "blackout"}, w, folder, error)) << error;
    EXPECT_EQ(w.trajectory.yawAmplitude, SequenceConfig::walkTrajectory().yawAmplitude);
    EXPECT_EQ(w.variant, Variant::Blackout);
    EXPECT_EQ(w.texture, Texture::Checker);
    SequenceConfig r;
    ASSERT_TRUE(parseCommandLine({"out", "--texture", "random"}, r, folder, error)) << error;
    EXPECT_EQ(r.texture, Texture::Random);
    // The same configuration again, now holding Random: Checker is also the default, so only a
    // parse over another value shows that the option sets it.
    ASSERT_TRUE(parseCommandLine({"out", "--texture", "checker"}, r, folder, error)) << error;
    EXPECT_EQ(r.texture, Texture::Checker);
    ASSERT_TRUE(parseCommandLine({"out", "--texture", "tiled"}, r, folder, error)) << error;
    EXPECT_EQ(r.texture, Texture::Tiled);

    // The loop, and a second pass started elsewhere: the start is applied to
    // the motion named after it too, turned about gravity.
    SequenceConfig l;
    ASSERT_TRUE(parseCommandLine({"out", "--start", "0.5,-1,1.4,30", "--motion", "loop"}, l, folder, error)) << error;
    EXPECT_EQ(l.trajectory.yawAmplitude, SequenceConfig::loopTrajectory().yawAmplitude);
    SequenceConfig t;
    ASSERT_TRUE(parseCommandLine({"out", "--motion", "turn"}, t, folder, error)) << error;
    EXPECT_EQ(t.trajectory.yawRate, SequenceConfig::turnTrajectory().yawRate);
    EXPECT_GT(t.trajectory.yawRate, 0.0);
    EXPECT_EQ(l.trajectory.start.translation()[0], 0.5);
    EXPECT_EQ(l.trajectory.start.translation()[1], -1.0);
    EXPECT_EQ(l.trajectory.start.translation()[2], 1.4);
    // The start's rotation with the default one taken off on the right leaves the turn applied in
    // the world frame. For a yaw of 30 degrees its first column is (0.866, 0.5, 0), and atan2(0.5,
    // 0.866) gives 0.5236 rad back.
    const Mat3 turn = l.trajectory.start.rotation().matrix() *
                      SequenceConfig::defaultTrajectory().start.rotation().matrix().T();
    EXPECT_NEAR(std::atan2(turn(1, 0), turn(0, 0)), 30.0 * 3.14159265358979323846 / 180.0, 1e-12);
    // This entry is 1 only if the z axis maps to itself, so the start adds no tilt against
    // gravity.
    EXPECT_NEAR(turn(2, 2), 1.0, 1e-12);

    // A recording that starts in the middle of the walk; a longer rest keeps the ramp.
    SequenceConfig m;
    // --still comes before --motion, so its value has to outlive the preset. A rest of 0 takes the
    // blend to 0 as well, leaving no ramp into the motion, while 3.5 below leaves the blend alone.
    ASSERT_TRUE(parseCommandLine({"out", "--still", "0", "--motion", "walk"}, m, folder, error)) << error;
    EXPECT_EQ(m.trajectory.stillSeconds, 0.0);
    EXPECT_EQ(m.trajectory.blendSeconds, 0.0);
    EXPECT_EQ(m.trajectory.sweepAmplitude[0], SequenceConfig::walkTrajectory().sweepAmplitude[0]);
    SequenceConfig s;
    ASSERT_TRUE(parseCommandLine({"out", "--still", "3.5"}, s, folder, error)) << error;
    EXPECT_EQ(s.trajectory.stillSeconds, 3.5);
    EXPECT_EQ(s.trajectory.blendSeconds, SequenceConfig::defaultTrajectory().blendSeconds);

    // The blackout wherever it is asked for, the other faults at their times
    // for the duration given after it.
    SequenceConfig b;
    // defaultFaults takes the duration, which comes last here. Filling in the other faults as soon
    // as --blackout is read would place them for the default 12 s instead of 30 s.
    ASSERT_TRUE(parseCommandLine({"out", "--variant", "blackout", "--blackout", "6,12", "--duration", "30"}, b, folder,
                                 error))
        << error;
    ASSERT_TRUE(b.faults.has_value());
    EXPECT_EQ(b.faults->blackoutAt, 6.0);
    EXPECT_EQ(b.faults->blackoutSeconds, 12.0);
    EXPECT_EQ(b.faults->imuGapAt, defaultFaults(30.0).imuGapAt);

    // The gyroscope spike about x unless an axis is named, the other faults
    // at their times.
    SequenceConfig g;
    ASSERT_TRUE(parseCommandLine({"out", "--gyro-spike", "3.5,33", "--duration", "8"}, g, folder, error)) << error;
    ASSERT_TRUE(g.faults.has_value());
    EXPECT_EQ(g.faults->gyroSpikeAt, 3.5);
    EXPECT_EQ(g.faults->gyroSpikeRadPerS, 33.0);
    EXPECT_EQ(g.faults->gyroSpikeAxis, 0);
    EXPECT_EQ(g.faults->imuGapAt, defaultFaults(8.0).imuGapAt);
    EXPECT_EQ(g.variant, Variant::NoiseFree);
    // Parsed over the faults left by the call before. Time 0 and a negative rate are valid, axis z
    // is index 2, and the two fault options must each keep what the other wrote.
    ASSERT_TRUE(parseCommandLine({"out", "--gyro-spike", "0,-10,z", "--blackout", "1,2"}, g, folder, error)) << error;
    EXPECT_EQ(g.faults->gyroSpikeAt, 0.0);
    EXPECT_EQ(g.faults->gyroSpikeRadPerS, -10.0);
    EXPECT_EQ(g.faults->gyroSpikeAxis, 2);
    EXPECT_EQ(g.faults->blackoutAt, 1.0);

    // A steady exposure, or one that settles.
    SequenceConfig e;
    // One number is a constant gain: it becomes the start gain too, with no time to settle. Three
    // are the final gain, the start gain and the seconds between them, so 1,2.5,3 starts at 2.5
    // and ends at 1.
    ASSERT_TRUE(parseCommandLine({"out", "--exposure", "1.45"}, e, folder, error)) << error;
    EXPECT_EQ(e.exposure.gain, 1.45);
    EXPECT_EQ(e.exposure.startGain, 1.45);
    EXPECT_EQ(e.exposure.settleSeconds, 0.0);
    ASSERT_TRUE(parseCommandLine({"out", "--exposure", "1,2.5,3"}, e, folder, error)) << error;
    EXPECT_EQ(e.exposure.gain, 1.0);
    EXPECT_EQ(e.exposure.startGain, 2.5);
    EXPECT_EQ(e.exposure.settleSeconds, 3.0);

    SequenceConfig d;
    ASSERT_TRUE(parseCommandLine({"seq"}, d, folder, error));
    EXPECT_EQ(d.exposure.gain, 1.0);
    EXPECT_EQ(d.exposure.startGain, 1.0);
    EXPECT_FALSE(d.faults.has_value());
    EXPECT_EQ(d.durationSeconds, 12.0);
    EXPECT_EQ(d.rig.width, 640);
    EXPECT_EQ(d.rig.rateHz, 30.0);
    EXPECT_EQ(d.variant, Variant::NoiseFree);
}

TEST(CommandLine, RefusesWithAReason) {
    struct Case {
        std::vector<std::string> args;
        const char* reason;
    };
    // Values must be used up to their last character: 6s is refused though it begins with a
    // number, and 3,33, has an empty axis. Signs are judged by field: -3 is no seed and -1 no
    // spike time, whereas the spike's rate may be negative.
    const Case cases[] = {
        {{}, "no output folder"},
        {{"a", "b"}, "more than one folder"},
        {{"a", "--duration"}, "no value for --duration"},
        {{"a", "--duration", "6s"}, "malformed value for --duration"},
        {{"a", "--size", "64*48"}, "size is WIDTHxHEIGHT"},
        {{"a", "--size", "64x"}, "size is WIDTHxHEIGHT"},
        {{"a", "--variant", "clean"}, "variant is noise-free"},
        {{"a", "--seed", "-3"}, "malformed value for --seed"},
        {{"a", "--motion", "run"}, "motion is default, pan, walk, loop or turn, not run"},
        {{"a", "--still", "-1"}, "malformed value for --still: -1"},
        {{"a", "--start", "1,2,3"}, "start is X,Y,Z,YAW"},
        {{"a", "--start", "1,2,3,4,5"}, "start is X,Y,Z,YAW"},
        {{"a", "--start", "1,,3,4"}, "start is X,Y,Z,YAW"},
        {{"a", "--start", "1,2,3,nan"}, "start is X,Y,Z,YAW"},
        {{"a", "--texture", "noise"}, "texture is checker, random or tiled, not noise"},
        {{"a", "--texture"}, "no value for --texture"},
        {{"a", "--line-time", "fast"}, "malformed value for --line-time"},
        {{"a", "--fps", "30"}, "unknown option --fps"},
        {{"a", "--blackout", "6"}, "blackout is AT,SECONDS"},
        {{"a", "--blackout", "6,-1"}, "blackout is AT,SECONDS"},
        {{"a", "--blackout", "x,2"}, "blackout is AT,SECONDS"},
        {{"a", "--gyro-spike", "3"}, "gyro spike is AT,RADS"},
        {{"a", "--gyro-spike", "-1,33"}, "gyro spike is AT,RADS"},
        {{"a", "--gyro-spike", "3,fast"}, "gyro spike is AT,RADS"},
        {{"a", "--gyro-spike", "3,33,w"}, "gyro spike is AT,RADS"},
        {{"a", "--gyro-spike", "3,33,xy"}, "gyro spike is AT,RADS"},
        {{"a", "--gyro-spike", "3,33,"}, "gyro spike is AT,RADS"},
        {{"a", "--exposure", "-1"}, "exposure is GAIN or GAIN,START,SECONDS"},
        {{"a", "--exposure", "1,2"}, "exposure is GAIN or GAIN,START,SECONDS"},
        {{"a", "--exposure", "1,2,-3"}, "exposure is GAIN or GAIN,START,SECONDS"},
        {{"a", "--exposure", "bright"}, "exposure is GAIN or GAIN,START,SECONDS"},
    };
    for (const Case& k : cases) {
        SequenceConfig c;
        std::string folder, error;
        EXPECT_FALSE(parseCommandLine(k.args, c, folder, error));
        // Position 0 means the message begins with the reason; longer text may follow it. A reason
        // found further in fails, and so does an absent one, as npos is not 0.
        EXPECT_EQ(error.find(k.reason), 0u) << error;
    }
}

} // namespace
} // namespace SceneGen
} // namespace AR
