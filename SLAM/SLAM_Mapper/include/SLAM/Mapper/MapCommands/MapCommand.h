// SLAM::Mapper::MapCommand: one change of a source map that does not come from
// a mapper task, queued for the mapper's command thread ("Mapper_SyncTasks")
// and executed there once, with the source maps to itself. Whoever asks for
// the change builds the command on the heap, sets its map id (and, to learn
// the outcome, a subscriber) and hands it to the command scheduler, which
// owns it from then on and destroys it right after it ran.
//
// SLAM::Mapper::MapCommandSubscriber: the reference-counted receiver of a
// command's start and finish; it is shared between the command thread and a
// waiting caller, who reads mResult once the finish callback has told it.
#pragma once

#include "SLAM/MapInfo.h"
#include "SLAM/Mapper/MapperThreadObject.h"

#include "AR/Common/BaseType.h"
#include "AR/Common/RefCounter.h"
#include "AR/Common/Time.h"

#include <string>
#include <string_view>

namespace SLAM {
namespace Mapper {

class Mapper;
class MapperKPILogger;
class MapCommand;

class MapCommandSubscriber : public AR::Common::RefCounterThreadSafe {
public:
    using Ptr = AR::Common::SmartPtr<MapCommandSubscriber>;

    // Both on the command thread. Start comes just before execute; finish
    // after the command ran (or was dropped, result 0), mResult set already.
    // Above DEBUG they log "<describe()>::Start" and "<describe()>::Finish".
    virtual void onMapCommandStart(MapCommand* command);
    virtual void onMapCommandFinish(MapCommand* command, int result);

    int mResult = 0; // meaningful once the finish callback ran
};

class MapCommand : public AR::Common::BaseType, protected MapperThreadObject {
public:
    // Bits of getProperties, read by the command manager before and after execute.
    enum Properties : unsigned int {
        // Run on the map of the same name under its current generation.
        FOLLOWS_MAP_GENERATION = 1,
        ADDS_KEYFRAMES = 2, // not read by the command manager
        // May leave the map under a new generation.
        MAY_RENEW_MAP = 4,
        // A successful run raises no revision of the map.
        KEEPS_REVISION_DESTROY = 8,
        KEEPS_REVISION_READ = 16,
    };

    MapCommand();
    ~MapCommand() override;
    MapCommand(const MapCommand&) = delete;
    MapCommand& operator=(const MapCommand&) = delete;

    AR_TYPE_IDENTITY(MapCommand, AR::Common::BaseType);

    // The text of a result for the logs; "No Description" here, whatever it is.
    virtual std::string_view describeOutput(int result);
    // Whether a failed result (0 or below) is an outcome to expect (logged at
    // DEBUG) rather than a fault (WARNING); only 1 here.
    virtual bool isExpectedResult(int result);
    // KPI lines of a successful run; none here.
    virtual void log(MapperKPILogger* logger);
    // The command's name in logs (its class name).
    virtual std::string describe() = 0;
    virtual unsigned int getProperties() const;
    // On the command thread: 1 success, 0 and below failure, above 1 further
    // successful outcomes named by describeOutput.
    virtual int execute(Mapper* mapper) = 0;

    // Takes a reference on the subscriber (null: nobody listens) and drops the
    // one on any subscriber held before.
    void setSubscriber(MapCommandSubscriber* subscriber) { mSubscriber = subscriber; }
    MapCommandSubscriber* getSubscriber() const { return mSubscriber.get(); }

    MapCommandSubscriber::Ptr mSubscriber;
    MapId mMapId;                       // set by the creator; the manager may move it to the map's generation
    AR::Common::TimeStamp mCreationTime; // when the command was built
};

} // namespace Mapper
} // namespace SLAM
