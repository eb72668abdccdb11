// Relocator::Config_Vesk: every setting of the relocaliser in one plain
// record, filled by ConfigDefault and then ConfigFromXML ("Vesk.Relocator."
// keys). The relocaliser copies its section at init and passes the copy on
// to its feature set. Values are stored as read: nothing is range-checked.
#pragma once

#include "AR/CV/FASTHarris.h"

#include <cstdint>
#include <string>

namespace Relocator {

struct Config_Vesk {
    struct Config_Relocator {
        bool synchronousModeEnabled = false;
        bool enabled = true;
        // No key: the Tracker 3.5 mapper bridge copies its mapper's stereo mode here.
        bool mapperStereo = false;
        int32_t delayFrames = 5;
        int32_t maxSimultaneousTargets = 1;
        struct PoseEstimator {
            float outlierRate = 0.75f;
            uint32_t minIterations = 100;
            uint32_t maxIterations = 1000;
            uint32_t minInliers = 8;
            bool testSetIsFullSet = false;
            bool ransacFilterById = true;
        } PoseEstimator;
        struct Features {
            bool extractLevel2Features = false;
            bool filterByOrientation = false;
            bool filterDuplicates = false;
            bool useQSD4Features = true;
            bool testPoseUsingTracker = true;
            int32_t delayFrames = 5;
            int32_t maxTargetsDetectedPerFrame = 2;
            bool useCenterPointVoting = false;
            int32_t numTargetsToVoteFor = 3;
            bool dumpCorrespondenceData = false;
            std::string correspondenceOutputPath = ".";
        } Features;
        AR::CV::FASTHarris::CONFIG KeypointDetector = defaultDetector();

        static AR::CV::FASTHarris::CONFIG defaultDetector() {
            AR::CV::FASTHarris::CONFIG c{};
            c.mode = 1; // SCENE
            c.numLevels = 2;
            c.fastThresholdLevel2 = 17;
            c.fastThresholdLevel1 = 60;
            c.fastThresholdLevel0 = 80;
            c.harrisThreshold = 2000;
            c.maxPointsPerCell = -1;
            c.maxPoints = 400;
            c.dynamicEnabled = true;
            c.lowSigma = 5;
            c.lowBarrier = 15;
            c.medSigma = 15;
            c.medBarrier = 25;
            c.highSigma = 40;
            c.highBarrier = 35;
            c.gradientOnLowerLevel = true;
            c.boostSparseCells = false;
            c.useStaticMask = false;
            return c;
        }
    } Relocator;
    // Written by neither setter; owners copy them with the rest.
    std::string text;
    bool flag = false;
};

} // namespace Relocator
