// Randomized model checks: of the finger records and the errors they open (one writer
// against an exact model, then several writers on the same fingers, after which every
// finger must hold exactly the open errors its last state and code imply), and of
// watchdog passes running at once while identifiers are heard (every identifier must end
// with exactly the offline reports its last receive time implies).
#include <atomic>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hand/kesmarhand/fingerwatch.hpp"
#include "hand/scribeworks.hpp"
#include "tests/support/fake_clock.hpp"

namespace {

using namespace hand::kesmarhand;
using FS = FingerState;
using MC = MOTOR_ERROR_CODE;

// Quietens the manager's loggers for the many reports these checks make.
struct Quiet {
    Quiet() {
        for (const char* n : NAMES) {
            saved.push_back(hand::get_logger(n).level());
            hand::get_logger(n).set_level(hand::platform::level::CRITICAL);
        }
    }
    ~Quiet() {
        for (std::size_t i = 0; i < saved.size(); ++i) hand::get_logger(NAMES[i]).set_level(saved[i]);
    }
    static constexpr const char* NAMES[] = {"hand.kesmarhand.fingerwatch", "hand.kesmarhand.faultbook",
                                            "hand.kesmarhand.phasewheel"};
    std::vector<int> saved;
};

struct Update {
    int finger;
    FS state;
    MC code;
};

Update random_update(std::mt19937& rng, int fingers) {
    static constexpr FS STATES[] = {FS::FSM_INITIAL, FS::FSM_READY, FS::FSM_RUN, FS::FSM_FAULT};
    static constexpr MC CODES[] = {MC::ERROR_CODE_NONE, MC::ERROR_CODE_NONE, MC::ERROR_CODE_OVER_CURRENT,
                                   MC::ERROR_CODE_COMM};
    return {static_cast<int>(rng() % static_cast<unsigned>(fingers)), STATES[rng() % 4], CODES[rng() % 4]};
}

// Open errors of one finger: (is a fault record, motor code or -1).
std::multiset<std::pair<bool, int>> open_errors(const HandStateManager& m, int finger) {
    std::multiset<std::pair<bool, int>> out;
    for (const ErrorInfo& e : m.error_warning_system.error_handler.get_active_errors()) {
        if (e.source != "finger_" + std::to_string(finger)) continue;
        const bool fault = e.details.contains("finger_state");
        out.insert({fault, fault ? -1 : e.details.at("motor_error_code").as_int()});
    }
    return out;
}

TEST(FingerwatchModel, OneWriterMatchesTheModelAfterEveryUpdate) {
    Quiet quiet;
    for (unsigned seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        HandStateManager m(3, "right");
        // The model: a motor error opens when the code changes to another non-NONE code and
        // all close when it returns to NONE; one fault error while in FSM_FAULT.
        struct Model {
            FS state = FS::FSM_INITIAL;
            MC code = MC::ERROR_CODE_NONE;
            std::multiset<std::pair<bool, int>> open;
        };
        std::vector<Model> model(3);
        for (int n = 0; n < 300; ++n) {
            const Update u = random_update(rng, 3);
            Model& f = model[static_cast<std::size_t>(u.finger)];
            if (u.code == MC::ERROR_CODE_NONE) std::erase_if(f.open, [](const auto& e) { return !e.first; });
            if (f.state == FS::FSM_FAULT && u.state != FS::FSM_FAULT) f.open.erase({true, -1});
            if (u.code != MC::ERROR_CODE_NONE && u.code != f.code) f.open.insert({false, motor_value(u.code)});
            if (f.state != FS::FSM_FAULT && u.state == FS::FSM_FAULT) f.open.insert({true, -1});
            f.state = u.state;
            f.code = u.code;
            m.update_finger_state(u.finger, u.state, u.code);
            for (int i = 0; i < 3; ++i)
                ASSERT_EQ(open_errors(m, i), model[static_cast<std::size_t>(i)].open) << "update " << n << " finger " << i;
            const FingerStatus s = *m.get_finger_status(u.finger);
            ASSERT_EQ(s.is_ready, HandStateManager::_is_finger_ready(u.state));
        }
    }
}

TEST(FingerwatchModel, SeveralWritersLeaveExactlyTheErrorsTheLastStateImplies) {
    Quiet quiet;
    constexpr int FINGERS = 2, WRITERS = 4, UPDATES = 2000;
    for (unsigned round = 1; round <= 5; ++round) {
        SCOPED_TRACE(round);
        HandStateManager m(FINGERS, "right");
        std::atomic<int> ready{0};
        std::vector<std::thread> writers;
        for (int w = 0; w < WRITERS; ++w)
            writers.emplace_back([&, w] {
                std::mt19937 rng(round * 100 + static_cast<unsigned>(w));
                ++ready;
                while (ready.load() < WRITERS) std::this_thread::yield();
                for (int n = 0; n < UPDATES; ++n) {
                    const Update u = random_update(rng, FINGERS);
                    m.update_finger_state(u.finger, u.state, u.code);
                }
            });
        for (auto& t : writers) t.join();

        for (int i = 0; i < FINGERS; ++i) {
            SCOPED_TRACE(i);
            const FingerStatus s = *m.get_finger_status(i);
            const auto open = open_errors(m, i);
            EXPECT_EQ(open.count({true, -1}), s.state == FS::FSM_FAULT ? 1u : 0u);
            const std::size_t motor = open.size() - open.count({true, -1});
            if (s.error_code == MC::ERROR_CODE_NONE)
                EXPECT_EQ(motor, 0u);
            else
                EXPECT_GE(open.count({false, motor_value(s.error_code)}), 1u);
            EXPECT_EQ(s.is_ready, HandStateManager::_is_finger_ready(s.state));
            EXPECT_EQ(s.is_healthy, s.error_code == MC::ERROR_CODE_NONE && s.state != FS::FSM_FAULT && s.is_online);
            // One more update from a quiet hand settles everything.
            m.update_finger_state(i, FS::FSM_READY, MC::ERROR_CODE_NONE);
            EXPECT_TRUE(open_errors(m, i).empty());
        }
    }
}

// Active offline reports of one identifier ("finger_2_angle_id").
std::size_t open_offline(const HandStateManager& m, int finger, const std::string& id_type) {
    std::size_t n = 0;
    for (const ErrorInfo& e : m.error_warning_system.error_handler.get_active_errors())
        if (e.code == HandErrorCode::ERROR_FINGER_NOT_RESPONDING &&
            e.source == "finger_" + std::to_string(finger) + "_" + id_type)
            ++n;
    return n;
}

TEST(FingerwatchModel, ConcurrentPassesLeaveExactlyTheReportsTheReceiveTimesImply) {
    Quiet quiet;
    constexpr int FINGERS = 3, PASSERS = 3;
    const std::string KINDS[] = {"status_id", "angle_id"};
    for (unsigned round = 1; round <= 12; ++round) {
        SCOPED_TRACE(round);
        std::mt19937 rng(round);
        hand::test::FakeClock clock;
        HandStateManager m(FINGERS, "right", {.clock = &clock});  // time-out 1 s
        // Which identifiers keep talking this round; the rest fall silent.
        bool talking[FINGERS][2];
        for (auto& f : talking)
            for (bool& k : f) k = rng() % 2 == 0;
        for (int i = 0; i < FINGERS; ++i)
            for (const auto& k : KINDS) m.update_id_receive_time(i, k);

        std::atomic<bool> done{false};
        std::atomic<int> started{0};
        std::vector<std::thread> threads;
        for (int p = 0; p < PASSERS; ++p)
            threads.emplace_back([&] {
                ++started;
                while (!done.load()) m._check_all_ids_online();
            });
        threads.emplace_back([&, seed = round] {
            std::mt19937 local(seed * 7);
            ++started;
            while (!done.load()) {
                const int i = static_cast<int>(local() % FINGERS);
                const int k = static_cast<int>(local() % 2);
                // Silent ones are heard now and then too: each hearing closes a report
                // that a pass under way may be about to make.
                if (talking[i][k] || local() % 4 == 0) m.update_id_receive_time(i, KINDS[k]);
            }
        });
        while (started.load() < PASSERS + 1) std::this_thread::yield();
        for (int step = 0; step < 40; ++step) {
            clock.advance(std::chrono::milliseconds(100 + rng() % 800));
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        done = true;
        for (auto& t : threads) t.join();

        // The talking ones were just heard; the silent ones last long ago.
        clock.advance(std::chrono::seconds(5));
        for (int i = 0; i < FINGERS; ++i)
            for (int k = 0; k < 2; ++k)
                if (talking[i][k]) m.update_id_receive_time(i, KINDS[k]);
        std::vector<std::thread> last;
        for (int p = 0; p < PASSERS; ++p) last.emplace_back([&] { m._check_all_ids_online(); });
        for (auto& t : last) t.join();
        for (int i = 0; i < FINGERS; ++i)
            for (int k = 0; k < 2; ++k)
                EXPECT_EQ(open_offline(m, i, KINDS[k]), talking[i][k] ? 0u : 1u) << "finger " << i << " " << KINDS[k];

        // Heard again, every report closes: none was left without a record to close it.
        for (int i = 0; i < FINGERS; ++i)
            for (const auto& k : KINDS) m.update_id_receive_time(i, k);
        EXPECT_TRUE(m.error_warning_system.error_handler.get_active_errors().empty());
    }
}

}  // namespace
