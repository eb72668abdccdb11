/*
 * Checks what a map command does before any map is involved: how its type identity runs up through
 * its bases, what the default results and properties are, how it shares ownership of its
 * subscriber, and when the subscriber logs. The commands defined here return a fixed result and
 * ignore the mapper pointer, so the tests need no mapper.
 */
#include "SLAM/Mapper/MapCommands/MapCommand.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using SLAM::Mapper::MapCommand;
using SLAM::Mapper::MapCommandSubscriber;

// Two commands with identities of their own and one that keeps the base's,
// as the empty command does.
class CommandA : public MapCommand {
public:
    AR_TYPE_IDENTITY(CommandA, MapCommand);
    std::string describe() override { return "CommandA"; }
    int execute(SLAM::Mapper::Mapper*) override { return 1; }
};
// Deriving from CommandA instead of MapCommand puts a middle link in the chain, so isOfType() has
// to climb more than one step to reach the base.
class CommandB : public CommandA {
public:
    AR_TYPE_IDENTITY(CommandB, CommandA);
    std::string describe() override { return "CommandB"; }
};
// Declares no identity, so getType() and getTypeName() answer "MapCommand" although describe()
// says "Anonymous".
class Anonymous : public MapCommand {
public:
    std::string describe() override { return "Anonymous"; }
    int execute(SLAM::Mapper::Mapper*) override { return 1; }
};

TEST(MapCommand, TypeIdentityIsTheClassThenItsBases) {
    CommandA a;
    CommandB b;
    Anonymous n;
    const void* base = AR::Common::BaseType::getClassType();
    const struct {
        const MapCommand* command;
        const void* type;
        const char* name;
        bool ofA, ofB;
    } cases[] = {
        {&a, CommandA::getClassType(), "CommandA", true, false},
        {&b, CommandB::getClassType(), "CommandB", true, true},
        {&n, MapCommand::getClassType(), "MapCommand", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.command->getType(), c.type);
        EXPECT_STREQ(c.command->getTypeName(), c.name);
        EXPECT_TRUE(c.command->isOfType(c.type)) << c.name;
        EXPECT_TRUE(c.command->isOfType(MapCommand::getClassType())) << c.name;
        EXPECT_TRUE(c.command->isOfType(base)) << c.name;
        EXPECT_EQ(c.command->isOfType(CommandA::getClassType()), c.ofA) << c.name;
        EXPECT_EQ(c.command->isOfType(CommandB::getClassType()), c.ofB) << c.name;
        // A null type must match nothing, not even where the chain of bases ends.
        EXPECT_FALSE(c.command->isOfType(nullptr));
    }
    EXPECT_STREQ(MapCommand::getClassTypeName(), "MapCommand");
    EXPECT_STREQ(AR::Common::BaseType::getClassTypeName(), "BaseType");
    // Were the two identities the same, the isOfType(base) checks above would prove nothing.
    EXPECT_NE(MapCommand::getClassType(), base);
}

TEST(MapCommand, BaseResultsAndProperties) {
    CommandA a;
    for (int result : {1, 0, -6, 2, 1000}) {
        EXPECT_EQ(a.describeOutput(result), "No Description");
        // Success is exactly 1: zero, negative values and larger ones such as 2 or 1000 are
        // unexpected.
        EXPECT_EQ(a.isExpectedResult(result), result == 1) << result;
    }
    // "No Description" has 14 characters, so a terminator counted into the length would show here.
    EXPECT_EQ(a.describeOutput(1).size(), 14u);
    EXPECT_EQ(a.getProperties(), 1u);
    EXPECT_FALSE(a.getSubscriber());
    EXPECT_FALSE(a.mMapId.isValid());
    EXPECT_LE(a.mCreationTime.getAsNanoSeconds(), AR::Common::TimeStamp::current().getAsNanoSeconds());
}

TEST(MapCommand, HoldsOneReferenceOnItsSubscriber) {
    MapCommandSubscriber::Ptr first(new MapCommandSubscriber());
    MapCommandSubscriber::Ptr second(new MapCommandSubscriber());
    {
        std::unique_ptr<MapCommand> command(new CommandA());
        command->setSubscriber(first.get());
        EXPECT_EQ(first->getRefCount(), 2);
        // Replacing the subscriber must release the old one: first drops from 2 to 1 while second
        // rises from 1 to 2.
        command->setSubscriber(second.get());
        EXPECT_EQ(first->getRefCount(), 1);
        EXPECT_EQ(second->getRefCount(), 2);
        EXPECT_EQ(command->getSubscriber(), second.get());
    }
    // Destroying the command at the end of the block gave its reference back, which leaves just
    // the one held by second.
    EXPECT_EQ(second->getRefCount(), 1);
}

TEST(MapCommand, SubscriberLogsStartAndFinishAboveDebugOnly) {
    CommandB command;
    MapCommandSubscriber::Ptr subscriber(new MapCommandSubscriber());
    const struct {
        AR::Common::Logger::LEVEL level;
        size_t lines;
    } cases[] = {{AR::Common::Logger::DEBUG, 0}, {AR::Common::Logger::INFO, 1}, {AR::Common::Logger::VERBOSE, 1}};
    for (const auto& c : cases) {
        AR::Common::Testing::LogCapture log(c.level);
        subscriber->onMapCommandStart(&command);
        // The result is both stored and passed to the finish call, so -3 would show up whichever
        // of the two were logged.
        subscriber->mResult = -3;
        subscriber->onMapCommandFinish(&command, -3);
        EXPECT_EQ(log.count("CommandB::Start"), c.lines) << c.level;
        EXPECT_EQ(log.count("CommandB::Finish"), c.lines) << c.level;
        EXPECT_EQ(log.count("-3"), 0u) << "the result is not logged";
    }
}

} // namespace
