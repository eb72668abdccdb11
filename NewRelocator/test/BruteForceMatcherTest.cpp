// Both brute-force matchers against a naive reference, the ratio test at its
// edges, and the multi-threaded matcher with one, four or no pool threads.
#include "NewRelocator/BruteForceMatcher.h"

#include "NewRelocator/Observation.h"
#include "TestDescriptors.h"

#include "AR/Common/WorkerPool.h"
#include "LogCapture.h"
#include "dsp_sdk_test.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <vector>

namespace {

using namespace NewRelocator;
using AR::Common::Testing::LogCapture;
using Match = FeatureMatcher::Match;

// Any ordering comparison with NaN is false, so such a distance can become neither the best nor
// the second best.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// A descriptor whose distance to another is looked up in a shared table by
// the two tags, so tests can script ties, NaN and the float maximum.
class ScriptedDescriptor : public IDescriptor {
public:
    using Table = std::map<std::pair<int, int>, float>;
    // The table is borrowed and must outlive the descriptor. Tests can fill it after or before
    // creating descriptors, as it is consulted on each distance call.
    ScriptedDescriptor(int tag_, const Table* table_) : tag(tag_), table(table_) {}
    DescriptorType getType() const override { return DescriptorType::BASE; }
    uint32_t getSize() const override { return 1; }
    DistanceType getDistanceType() const override { return SSD; }
    SFType getDistance(const IDescriptor& other) const override {
        // The reference cast throws for any other kind of descriptor, so scripted ones may be
        // compared only with each other.
        const auto& o = dynamic_cast<const ScriptedDescriptor&>(other);
        // The key is ordered, own tag first. The tests give the query tag 0 and list {0, train
        // tag}, which relies on the query's descriptor being asked for the distance.
        const auto it = table->find({tag, o.tag});
        return it == table->end() ? float(std::abs(tag - o.tag)) : it->second;
    }
    std::unique_ptr<IDescriptor> createInstance() const override {
        return std::make_unique<ScriptedDescriptor>(0, table);
    }
    IDescriptor& operator=(const IDescriptor&) override { return *this; }
    void reset() override {}
    void resetRandom() override {}
    std::string to_string() const override { return std::to_string(tag); }

    int tag;
    const Table* table;
};

// Owns observations and offers them as the pointer list that the matchers take. Each one is
// allocated separately, so the pointers in list stay valid while owned grows.
struct Pool {
    std::vector<std::unique_ptr<Observation>> owned;
    std::vector<ObservationPtr> list;
    ObservationPtr add(uint64_t id, IDescriptorUPtr d) {
        owned.push_back(std::make_unique<Observation>(UUID(std::make_pair(id, uint64_t(7)))));
        // A null descriptor leaves the observation without one, which is how tests make entries
        // that a matcher has to pass over.
        if (d)
            owned.back()->setDescriptor(std::move(d));
        list.push_back(owned.back().get());
        return list.back();
    }
};

// The rule written out plainly: nearest two by strict comparison, accept when
// ratio * second >= best, later equal ids overwrite.
std::vector<std::pair<UUID, Match>> reference(const std::vector<ObservationPtr>& query,
                                             const std::vector<ObservationPtr>& train, float ratio) {
    std::vector<std::pair<UUID, Match>> out;
    for (const ObservationPtr q : query) {
        if (!q || !q->getDescriptor())
            continue;
        // Starting at FLT_MAX with strict comparisons keeps out NaN and FLT_MAX itself, and of
        // equal distances the first stays best.
        float b = FLT_MAX, s = FLT_MAX;
        UUID bid, sid;
        for (const ObservationPtr t : train) {
            if (!t->getDescriptor())
                continue;
            const float d = q->getDescriptor()->getDistance(*t->getDescriptor());
            // The old best moves down to second. Distances 5, 3, 4 give best 5, then best 3 with
            // second 5, then second 4; at ratio 0.8 this is accepted, since 3.2 >= 3.
            if (d < b) {
                s = b;
                sid = bid;
                b = d;
                bid = t->getID();
            } else if (d < s) {
                s = d;
                sid = t->getID();
            }
        }
        // With a single usable candidate the second stays at FLT_MAX, so an ordinary ratio such as
        // 0.8 lets it through. If nothing was usable, the first condition drops the query.
        if (b == FLT_MAX || !(ratio * s >= b))
            continue;
        bool replaced = false;
        for (auto& e : out)
            if (e.first == q->getID()) {
                e.second = Match{bid, b};
                replaced = true;
            }
        if (!replaced)
            out.push_back({q->getID(), Match{bid, b}});
    }
    return out;
}

// The reference holds each query id once, so equal sizes and a hit for each id mean that the two
// sets of matches are the same. Distances must agree to the bit.
void expectSame(const FeatureMatcher::MatchMap& got, const std::vector<std::pair<UUID, Match>>& want,
                const char* what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (const auto& w : want) {
        const auto it = got.find(w.first);
        ASSERT_NE(it, got.end()) << what;
        EXPECT_EQ(it->second.trainId, w.second.trainId) << what;
        EXPECT_EQ(it->second.distance, w.second.distance) << what;
    }
}

// Entries in the same slot order: the maps were built by the same inserts.
void expectSameOrder(const FeatureMatcher::MatchMap& a, const FeatureMatcher::MatchMap& b) {
    ASSERT_EQ(a.size(), b.size());
    auto ia = a.begin();
    for (auto ib = b.begin(); ib != b.end(); ++ia, ++ib) {
        EXPECT_EQ(ia->first, ib->first);
        EXPECT_EQ(ia->second.trainId, ib->second.trainId);
        EXPECT_EQ(ia->second.distance, ib->second.distance);
    }
}

std::unique_ptr<QSD4Descriptor> randomQsd4(std::mt19937& rng) {
    auto d = std::make_unique<QSD4Descriptor>();
    for (int i = 0; i < QSD4Descriptor::Size; ++i)
        d->data[i] = static_cast<unsigned char>(rng() % 8 * 32); // coarse: ties happen
    return d;
}

// Sizes include empty lists and a single train entry, where there is no real second best. Some
// observations on both sides have no descriptor. Besides agreeing with the reference, the two
// matchers must give maps that iterate in the same order, so callers see no difference between
// them.
TEST(BruteForceMatcher, BothMatchersEqualTheReferenceOverListSizes) {
    std::mt19937 rng(3);
    for (const size_t nq : {size_t(0), size_t(1), size_t(3), size_t(1000)})
        for (const size_t nt : {size_t(0), size_t(1), size_t(500)}) {
            Pool q, t;
            for (size_t i = 0; i < nq; ++i)
                q.add(i + 1, i % 17 == 5 ? nullptr : IDescriptorUPtr(randomQsd4(rng)));
            for (size_t i = 0; i < nt; ++i)
                t.add(10000 + i, i % 13 == 4 ? nullptr : IDescriptorUPtr(randomQsd4(rng)));
            // Id 2 already belongs to the second query. If the added one passes the ratio test its
            // match replaces the earlier one, otherwise the earlier one remains.
            if (nq > 3) // duplicate ids: the later accepted one stays
                q.add(2, IDescriptorUPtr(randomQsd4(rng)));
            const auto want = reference(q.list, t.list, 0.8f);
            BruteForceMatcher single(0.8f);
            BruteForceMatcherMT multi(0.8f);
            const auto a = single.match(q.list, t.list);
            const auto b = multi.match(q.list, t.list);
            const std::string what = std::to_string(nq) + " x " + std::to_string(nt);
            expectSame(a, want, what.c_str());
            expectSame(b, want, what.c_str());
            expectSameOrder(a, b);
        }
}

struct RatioCase {
    const char* what;
    float best, second, ratio;
    bool accepted;
};

// The first row sits on the edge: 0.8f * 5 rounds to exactly 4 in float, and 4 >= 4 is accepted,
// while 4.1 is not. Equal distances of 3 need a ratio of 1, as 2.4 < 3. Zero passes even at ratio
// 0, because 0 >= 0. A NaN second leaves the starting FLT_MAX in place, so the best one passes as
// if it were alone.
TEST(BruteForceMatcher, RatioTestInFloat) {
    const std::vector<RatioCase> cases = {
        {"4 / 5 at 0.8", 4.0f, 5.0f, 0.8f, true},
        {"4.1 / 5 at 0.8", 4.1f, 5.0f, 0.8f, false},
        {"equal at 0.8", 3.0f, 3.0f, 0.8f, false},
        {"equal at 1.0", 3.0f, 3.0f, 1.0f, true},
        {"both 0", 0.0f, 0.0f, 0.0f, true},
        {"a NaN second never enters", 1.0f, kNaN, 0.8f, true},
        {"second at the float maximum", 2.0f, FLT_MAX, 0.8f, true},
    };
    for (const RatioCase& c : cases) {
        ScriptedDescriptor::Table table = {{{0, 1}, c.best}, {{0, 2}, c.second}};
        Pool q, t;
        q.add(1, std::make_unique<ScriptedDescriptor>(0, &table));
        t.add(11, std::make_unique<ScriptedDescriptor>(1, &table));
        t.add(12, std::make_unique<ScriptedDescriptor>(2, &table));
        BruteForceMatcher single(c.ratio);
        BruteForceMatcherMT multi(c.ratio);
        const auto a = single.match(q.list, t.list);
        const auto b = multi.match(q.list, t.list);
        const bool expected = c.accepted;
        EXPECT_EQ(a.size(), expected ? 1u : 0u) << c.what;
        EXPECT_EQ(b.size(), expected ? 1u : 0u) << c.what;
        // The size is checked again because EXPECT_EQ does not stop the test, and begin() of an
        // empty map must not be dereferenced.
        if (expected && a.size() == 1) {
            EXPECT_EQ(a.begin()->second.trainId, t.list[0]->getID()) << c.what;
            EXPECT_EQ(a.begin()->second.distance, c.best) << c.what;
        }
    }
}

// Three train entries have tags 1 to 3, and best is the index of the one expected to win. With two
// zeros the first wins, since the second is not strictly smaller, and 0.8 * 0 >= 0 still holds.
TEST(BruteForceMatcher, TiesNaNAndTheFloatMaximum) {
    struct Case {
        const char* what;
        std::vector<float> distances; // to train 0, 1, 2
        int best;                     // -1: no entry
    };
    const std::vector<Case> cases = {
        {"first of equal distances stays best", {2.0f, 2.0f, 9.0f}, -1}, // 0.8 * 2 < 2
        {"zero ties pass", {0.0f, 0.0f, 9.0f}, 0},
        {"NaN is ignored", {kNaN, 1.0f, 5.0f}, 1},
        {"the float maximum never enters", {FLT_MAX, FLT_MAX, FLT_MAX}, -1},
        {"all NaN", {kNaN, kNaN, kNaN}, -1},
        {"a lone finite one passes", {FLT_MAX, 7.0f, FLT_MAX}, 1},
    };
    for (const Case& c : cases) {
        ScriptedDescriptor::Table table;
        for (int i = 0; i < 3; ++i)
            table[{0, i + 1}] = c.distances[size_t(i)];
        Pool q, t;
        q.add(1, std::make_unique<ScriptedDescriptor>(0, &table));
        for (int i = 0; i < 3; ++i)
            t.add(uint64_t(20 + i), std::make_unique<ScriptedDescriptor>(i + 1, &table));
        for (int mt = 0; mt < 2; ++mt) {
            FeatureMatcher::MatchMap m =
                mt ? BruteForceMatcherMT(0.8f).match(q.list, t.list) : BruteForceMatcher(0.8f).match(q.list, t.list);
            if (c.best < 0) {
                EXPECT_EQ(m.size(), 0u) << c.what << " mt " << mt;
            } else {
                ASSERT_EQ(m.size(), 1u) << c.what << " mt " << mt;
                EXPECT_EQ(m.begin()->second.trainId, t.list[size_t(c.best)]->getID()) << c.what;
            }
        }
    }
}

// One valid query meets a QSD4 and a PATCH descriptor, so exactly one pair differs in type. The
// null query is reported and adds no pairs.
TEST(BruteForceMatcher, NullQueryIsReportedAndOtherDescriptorKindsSkipped) {
    LogCapture log(AR::Common::Logger::ERROR);
    std::mt19937 rng(1);
    Pool q, t;
    q.add(1, IDescriptorUPtr(randomQsd4(rng)));
    q.list.push_back(nullptr);
    t.add(2, IDescriptorUPtr(randomQsd4(rng)));
    t.add(3, std::make_unique<PATCHDescriptor>());
    for (int mt = 0; mt < 2; ++mt) {
        // Cleared for each matcher, so messages from the first cannot satisfy the checks on the
        // second.
        log.clear();
        const auto m = mt ? BruteForceMatcherMT(0.8f).match(q.list, t.list)
                          : BruteForceMatcher(0.8f).match(q.list, t.list);
        EXPECT_TRUE(log.contains("ob != nullptr")) << mt;
        EXPECT_TRUE(log.contains("1 descriptor pairs of different types left out")) << mt;
        ASSERT_EQ(m.size(), 1u);
        EXPECT_EQ(m.begin()->second.trainId, t.list[0]->getID());
    }
}

// These matchers compare two lists directly and keep no trained state. Each of the two train calls
// and the two one-list matches logs a failed assertion, four in all, and the matches return an
// empty map.
TEST(BruteForceMatcher, TrainAndOneListMatchAreRefused) {
    LogCapture log(AR::Common::Logger::ERROR);
    Pool q;
    std::mt19937 rng(1);
    q.add(1, IDescriptorUPtr(randomQsd4(rng)));
    BruteForceMatcher single(0.8f);
    BruteForceMatcherMT multi(0.8f);
    EXPECT_FALSE(single.isTrainable());
    EXPECT_FALSE(multi.isTrainable());
    single.train(q.list);
    multi.train(q.list);
    EXPECT_EQ(single.match(q.list).size(), 0u);
    EXPECT_EQ(multi.match(q.list).size(), 0u);
    EXPECT_EQ(log.count("AR_ASSERT false"), 4u);
}

TEST(BruteForceMatcherMT, SameMapWithOneFourOrNoFreePool) {
    std::mt19937 rng(9);
    Pool q, t;
    for (int i = 0; i < 300; ++i)
        q.add(uint64_t(i + 1), IDescriptorUPtr(randomQsd4(rng)));
    for (int i = 0; i < 200; ++i)
        t.add(uint64_t(1000 + i), IDescriptorUPtr(randomQsd4(rng)));
    // The single-threaded result is the yardstick. Comparing the iteration order as well shows
    // that the thread count has no effect on how the map is filled.
    const auto want = BruteForceMatcher(0.8f).match(q.list, t.list);
    for (const unsigned threads : {1u, 4u}) {
        dsp_sdk_test::setVisionPoolThreads(threads);
        expectSameOrder(BruteForceMatcherMT(0.8f).match(q.list, t.list), want);
    }
    dsp_sdk_test::setVisionPoolThreads(0);
    // Every shared pool lent out: the matcher runs on the calling thread.
    auto a = AR::Common::SharedPoolOfWorkerPool::getScopedRealPool();
    auto b = AR::Common::SharedPoolOfWorkerPool::getScopedRealPool();
    expectSameOrder(BruteForceMatcherMT(0.8f).match(q.list, t.list), want);
}

} // namespace
