// Tavro motor link: which reply answers which query, and which commands were written.
//
// One reply ledger (reply_ledger.hpp) pairs replies with queries, under the fault model
// motor.hpp states. A reply is stamped when its bytes are read from the port and counted
// against the queries of its motor and kind written before that (a query to device 255:
// one for every motor); a reply read before a query was written is never that query's.
// The receive thread hands a reply only to the reader whose query it is proven to answer
// (Response::query_id). An answered query settles itself and everything written to its
// motor before it, so a read whose motor and kind owe nothing writes its one query alone.
// Replies carry nothing that tells two queries of one motor and kind apart, so when a
// read starts while an earlier query of its motor and kind from someone else is
// unsettled (lost, late or timed out), the send thread first writes a fence: a query of
// another kind. The motor answers in order, so the reply after the fence's is the read's
// own. A read that gives up while a query of its own is owed has that fence written right
// after it returns (one broadcast fence when several motors owe), so the next read
// writes its one query. A reconnect keeps of the old link only what is unsettled: the
// first read of such a motor fences once.
// Copies: a reply right behind one of its motor and kind that may have reached the port
// within the copy window of it (judged by when the receive thread saw the port empty, so
// a slow thread only adds doubt) answers nobody else, and the next query of that motor
// and kind goes out once the port was seen empty after that window (_wait_for_copies).
// The receive thread looks; while it is held up, the send thread looks at a serial port
// itself (bytes waiting there may be the copy, so then the query still waits, at most
// COPY_WAIT_LIMIT); the CAN layer does not tell what waits in it, so over SLCAN the query
// waits for the receive thread, at most COPY_WAIT_LIMIT, and is doubted after that.
// A copy later than the window, or after replies to later queries, is outside the model
// and may be taken for a later query's answer: that costs the value, and that of each
// later read of the motor and kind whose query went out before the slip shows. It shows
// as a reply the ledger cannot place (one that would pass over a query whose reader still
// waits or an owed fence, or one too many of a kind asked): nobody's, and its motor in
// doubt until a fence written after it is answered.
// A query whose read gave up stays owed until reply_expiry (or its reader's time-out, if
// longer) and absorbs its late reply; a later one is dropped with a warning naming
// reply_expiry, also while a later query of its kind is owed.
#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include "hand/platform/text.hpp"
#include "hand/tavrohand/motor.hpp"
#include "hand/tavrohand/motor/support.hpp"

namespace hand::tavrohand {

namespace {

// Fences are asked for blocks nothing else reads often, so their replies rarely meet
// another reader's queries of the same kind.
constexpr std::initializer_list<int> FENCE_KINDS = {CONFIG_INFO_06_R, CONFIG_INFO_05_R, CONFIG_INFO_04_R,
                                                    CONFIG_INFO_03_R};

/// The configuration index a query is answered with; nullopt for commands nobody answers.
std::optional<int> reply_index_of(CommandType type) {
    switch (type) {
        case CommandType::GET_MOTOR_STATUS:
        case CommandType::GET_MOTOR_ANGLE:
        case CommandType::GET_ALL_MOTOR_STATUS:
        case CommandType::GET_ALL_MOTOR_ANGLE:
        case CommandType::CONFIG_INFO_01_R: return CONFIG_INFO_01_R;
        case CommandType::CONFIG_INFO_02_R: return CONFIG_INFO_02_R;
        case CommandType::CONFIG_INFO_03_R: return CONFIG_INFO_03_R;
        case CommandType::CONFIG_INFO_04_R: return CONFIG_INFO_04_R;
        case CommandType::CONFIG_INFO_05_R: return CONFIG_INFO_05_R;
        case CommandType::CONFIG_INFO_06_R: return CONFIG_INFO_06_R;
        default: return std::nullopt;
    }
}

std::optional<int> reply_index_of(ResponseType type) {
    switch (type) {
        case ResponseType::CONFIG_INFO_01_RESPONSE: return CONFIG_INFO_01_R;
        case ResponseType::CONFIG_INFO_02_RESPONSE: return CONFIG_INFO_02_R;
        case ResponseType::CONFIG_INFO_03_RESPONSE: return CONFIG_INFO_03_R;
        case ResponseType::CONFIG_INFO_04_RESPONSE: return CONFIG_INFO_04_R;
        case ResponseType::CONFIG_INFO_05_RESPONSE: return CONFIG_INFO_05_R;
        case ResponseType::CONFIG_INFO_06_RESPONSE: return CONFIG_INFO_06_R;
        default: return std::nullopt;
    }
}

/// The motor a configuration reply comes from; nullopt for other responses.
std::optional<int> reply_device_of(const Response& r) {
    if (!reply_index_of(r.type)) return std::nullopt;
    if (const auto* m = r.get_if<platform::ValueMap>()) {
        const auto it = m->find("device_id");
        if (it == m->end()) return std::nullopt;
        const auto id = integer_of(it->second);
        if (!id || *id < 0 || *id > 255) return std::nullopt;
        return static_cast<int>(*id);
    }
    return std::visit(
        [](const auto& d) -> std::optional<int> {
            if constexpr (requires { d.device_id; }) return static_cast<int>(d.device_id);
            return std::nullopt;
        },
        r.data);
}

// The longest a query waits for the receive thread to see the port empty after the last
// reply of its motor and kind (a few copy windows on a busy machine).
constexpr auto COPY_WAIT_LIMIT = std::chrono::milliseconds(50);
// How often the send thread looks at the line itself while bytes still wait on it.
constexpr auto COPY_LOOK_STEP = std::chrono::microseconds(500);

ReplyLedger::duration seconds_of(double seconds) {
    return std::chrono::duration_cast<ReplyLedger::duration>(std::chrono::duration<double>(std::min(seconds, 1e6)));
}

}  // namespace

// Notes that the command's query to `device` (255: every motor) is being written now: in
// the reply ledger and in its query mark, if any (send thread, just before the frame).
void Motor::_record_query_written(const Command& command, int device) {
    if (command.query_mark) command.query_mark->record();
    const auto kind = reply_index_of(command.type);
    if (!kind) return;
    const auto& mark = command.query_mark;
    const double window = mark ? std::max(reply_expiry, mark->reply_window()) : reply_expiry;
    const ReplyLedger::Reader reader = mark ? mark->id() : 0;
    const auto now = SteadyClock::now();
    std::lock_guard g(outstanding_mutex_);
    if (device == DEVICE_BOARDCASE_ID)
        for (int id = 1; id <= motor_count; ++id) ledger_.wrote(id, *kind, reader, false, now, seconds_of(window));
    else
        ledger_.wrote(device, *kind, reader, false, now, seconds_of(window));
    if (!mark) return;
    // A reader that returned before its query went out: the query absorbs its reply.
    if (mark->closed())
        ledger_.gave_up(reader);
    else
        waiting_marks_.emplace(reader, mark);
}

// Writes a query frame to `device` (255: every motor): first, for a reader's query to a
// motor where an earlier query of its kind is unsettled, a fence query of another kind,
// then the query itself, each recorded. False, with nothing written, when its reader has
// returned.
bool Motor::_write_query(const Command& command, int device, std::span<const std::uint8_t> frame) {
    const auto& mark = command.query_mark;
    // Once written or given up, this query no longer waits in the queue: a retry may ask again.
    bool left = !mark;
    const auto leave = [&] {
        if (!left) {
            left = true;
            mark->left_queue(device);
        }
    };
    // A reader that returned has its queries end with it: none is written, no fence for them.
    const auto skipped = [&] {
        leave();
        command_failed_.store(true);  // so wait_until_written() says false
        return false;
    };
    if (mark && mark->closed()) return skipped();
    const auto kind = reply_index_of(command.type);
    std::lock_guard order(query_write_mutex_);
    if (kind) _wait_for_copies(device, *kind, mark.get());
    if (mark && kind) {
        if (mark->closed()) return skipped();
        const ReplyLedger::Reader reader = mark->id();
        std::map<int, int> fences;
        {
            std::lock_guard g(outstanding_mutex_);
            const auto now = SteadyClock::now();
            const auto need = [&](int id) {
                if (const auto f = ledger_.fence_kind(id, *kind, reader, FENCE_KINDS, now)) fences.emplace(id, *f);
            };
            // Other motors owing a reply of this kind too (a sweep after a reconnect, say):
            // one broadcast fence settles them all, instead of one in front of each query.
            if (device == DEVICE_BOARDCASE_ID || ledger_.fence_kind(device, *kind, reader, FENCE_KINDS, now))
                for (int id = 1; id <= motor_count; ++id) need(id);
        }
        try {
            _write_fences(fences, *kind, reader, seconds_of(std::max(reply_expiry, mark->reply_window())));
            // What was queued during the fence's pause goes first: no command is answered
            // with a reply a read could take.
            if (!fences.empty()) _run_waiting_commands();
        } catch (...) {
            leave();
            throw;
        }
    }
    // From here until the frame is written its reader's return waits for it, so a read
    // that returned never has a query written after it (the pause after it aside).
    if (mark && !mark->begin_write()) return skipped();
    bool ended = !mark;
    const auto end = [&] {
        if (!ended) {
            ended = true;
            mark->end_write();
        }
        leave();
    };
    try {
        _record_query_written(command, device);
        _send_raw(frame, end);
    } catch (...) {
        end();
        throw;
    }
    end();
    return true;
}

// Until a copy of the last reply of `kind` from `device` (255: every motor), if any, was
// read (ReplyLedger::copy_due()), at most COPY_WAIT_LIMIT, or until the reader of `mark`
// returned; send thread, before the query.
void Motor::_wait_for_copies(int device, int kind, const QueryMark* mark) {
    // A copy of the last reply of this motor and kind comes right behind it: the query
    // goes out once the port was seen empty after that, so the copy is taken first and
    // the query's own reply is not doubted as that copy. The receive thread looks; where
    // it is held up (a response callback) and the line tells what waits on it, this
    // thread looks itself, for any query, so that a later one is not kept waiting by
    // replies that reach the line meanwhile. Bounded: a query written sooner is only
    // doubted, never given a copy (at the default pace there is nothing to wait).
    // Only the query waits: stops and commands queued meanwhile go out now, at their
    // pace, and reads keep their turn behind it.
    std::unique_lock g(outstanding_mutex_);
    const auto limit = SteadyClock::now() + COPY_WAIT_LIMIT;
    for (;;) {
        if (_stopping() || !connected.load() || (mark && mark->closed())) return;
        const auto due = ledger_.copy_due(device, kind);
        const auto now = SteadyClock::now();
        if (const auto quiet = ledger_.quiet_due(); quiet && now >= *quiet) {
            g.unlock();
            const auto seen = _line_seen_empty();
            g.lock();
            if (seen) {
                ledger_.quiet(*seen);
                continue;
            }
        }
        if (!due || now >= limit) return;
        // Taken under the lock: a command queued after this look wakes the wait below.
        if (auto command = _take_waiting_command()) {
            g.unlock();
            _run_beside_read(std::move(*command));
            g.lock();
            continue;
        }
        // Where the line cannot tell, only the receive thread's look (it notifies) helps.
        const auto next = now < *due ? *due : transport_->tells_pending() ? now + COPY_LOOK_STEP : limit;
        quiet_cv_.wait_until(g, std::min(limit, next));
    }
}

// The send thread's own look, for a receive thread held up (a response callback): when
// the line tells what waits on it, finds it empty and the receive side holds no byte
// whose reply is not placed and no partial frame, the time the look began; else nullopt.
std::optional<SteadyClock::time_point> Motor::_line_seen_empty() {
    if (!transport_->tells_pending()) return std::nullopt;
    const auto at = SteadyClock::now();
    // The line first, then the flag: read() sets it before bytes leave the line. A byte
    // that came before `at` is so either still there or known to the receive side.
    if (transport_->pending() || rx_unplaced_.load() || receive_buffer_size_.load() != 0) return std::nullopt;
    return at;
}

// Writes and records the fences `fences` (motor: fence kind) for `reader`: one fence to
// one motor, else one broadcast fence of a kind other than `kind`. Call with
// query_write_mutex_ held.
void Motor::_write_fences(const std::map<int, int>& fences, int kind, std::uint64_t reader,
                          std::chrono::steady_clock::duration window) {
    if (fences.empty()) return;
    if (fences.size() == 1) {
        const auto [id, fence] = *fences.begin();
        {
            std::lock_guard g(outstanding_mutex_);
            ledger_.wrote(id, fence, reader, true, SteadyClock::now(), window);
        }
        if (motor_debug_on()) motor_logger().debug("电机{}有未了结的查询，先发送隔断查询{}", id, fence);
        _send_fence(id, fence);
        return;
    }
    // Several motors: one broadcast fence, every motor answering it, costs one frame.
    int fence = 0;
    {
        std::lock_guard g(outstanding_mutex_);
        fence = ledger_.common_fence_kind(fences, kind, FENCE_KINDS);
        const auto now = SteadyClock::now();
        for (int id = 1; id <= motor_count; ++id) ledger_.wrote(id, fence, reader, true, now, window);
    }
    if (motor_debug_on()) motor_logger().debug("{}个电机有未了结的查询，先广播隔断查询{}", fences.size(), fence);
    _send_fence(DEVICE_BOARDCASE_ID, fence);
}

// A fence: a configuration read of `kind` that only settles what came before it.
void Motor::_send_fence(int device, int kind) {
    _send_raw(_build_frame(STATUS_PULL_ID,
                           {static_cast<std::uint8_t>(device), static_cast<std::uint8_t>(kind), 0, 0, 0, 0, 0, 0}));
}

// After a reader gave up (queued by its scope, written by the send thread): a fence to
// every motor where a query of its own is still owed, one broadcast fence when that is
// several motors. _write_owed_fences() is the same with query_write_mutex_ held.
void Motor::_write_give_up_fences(const QueryMark& mark) {
    std::lock_guard order(query_write_mutex_);
    _write_owed_fences(mark);
}

void Motor::_write_owed_fences(const QueryMark& mark) {
    // A close cut the pause after the query short: nothing more goes out on this link.
    if (_stopping() || !connected.load()) return;
    std::map<int, int> fences;
    {
        std::lock_guard g(outstanding_mutex_);
        fences = ledger_.owing(mark.id(), SteadyClock::now(), FENCE_KINDS);
    }
    if (fences.empty()) return;
    try {
        if (motor_debug_on()) motor_logger().debug("读取已结束而查询未获应答，发送隔断查询");
        // The kind to avoid is the one the reader read; a fence kind is never one.
        _write_fences(fences, -1, mark.id(), seconds_of(std::max(reply_expiry, mark.reply_window())));
    } catch (const std::exception& e) {
        // The link is going down; a fence not written only makes the next read fence.
        motor_logger().debug("隔断查询未发送: {}", e.what());
    }
}

void Motor::_warn_late_reply(int device, ResponseType kind, SteadyClock::duration delay) {
    const double seconds = std::chrono::duration<double>(delay).count();
    if (seconds <= reply_expiry) {
        // Its read ended just before: nothing is wrong with the line.
        motor_logger().debug("电机{}的{}应答在查询写出至少{:.3f}s后到达，其读取已结束，已丢弃", device, to_value(kind), seconds);
        return;
    }
    {
        std::lock_guard g(outstanding_mutex_);
        if (!late_warned_.insert({device, kind}).second) return;
    }
    motor_logger().warning(
        "电机{}的{}应答在查询写出至少{:.3f}s后才到达（reply_expiry 为 {}s），其读取已结束，已丢弃；"
        "下一次同类读取会先发送隔断查询，只取自己的应答",
        device, to_value(kind), seconds, platform::py_float(reply_expiry));
}

Motor::ReplyClaim Motor::_assign_reply(Response& reply, const ReplyLedger::Receipt& receipt,
                                       std::shared_ptr<QueryMark>& mark) {
    const auto device = reply_device_of(reply);
    if (!device) return ReplyClaim::UNCLAIMED;
    ReplyLedger::Take t;
    {
        std::lock_guard g(outstanding_mutex_);
        t = ledger_.take(*device, *reply_index_of(reply.type), receipt, SteadyClock::now());
        if (t.what == ReplyLedger::Take::ANSWER) {
            const auto it = waiting_marks_.find(t.reader);
            if (it != waiting_marks_.end() && !it->second->closed()) {
                mark = it->second;
                reply.query_id = mark->id();
                return ReplyClaim::CLAIMED;
            }
        }
    }
    const auto kind = to_value(reply.type);
    switch (t.what) {
        case ReplyLedger::Take::UNASKED: return ReplyClaim::UNCLAIMED;
        case ReplyLedger::Take::ANSWER:
            // A reader that returned just now; a configuration read nobody waits on.
            if (t.reader == 0) return ReplyClaim::UNCLAIMED;
            motor_logger().debug("电机{}的{}应答属于已结束的读取，已丢弃", *device, kind);
            return ReplyClaim::DROPPED;
        case ReplyLedger::Take::ABSORBED:
            if (t.fence)
                motor_logger().debug("电机{}的隔断应答{}已到达", *device, kind);
            else
                motor_logger().debug("电机{}的{}应答属于已结束的读取，已丢弃", *device, kind);
            return ReplyClaim::DROPPED;
        case ReplyLedger::Take::IN_DOUBT:
            // Past its query's expiry though a later one of its kind is owed: late all the same.
            if (t.late) _warn_late_reply(*device, reply.type, t.delay);
            // Someone asked for a configuration block: it is theirs to judge.
            if (t.reader == 0) return ReplyClaim::UNCLAIMED;
            motor_logger().debug("电机{}的{}应答可能属于更早的查询，不作为任何读取的应答，已丢弃", *device, kind);
            return ReplyClaim::DROPPED;
        case ReplyLedger::Take::DUPLICATE:
            // Nothing of its kind is owed (maybe a copy): nobody's answer, for get_response().
            return ReplyClaim::UNCLAIMED;
        case ReplyLedger::Take::LATE:
            // A fence ends no read: its lateness is told by the reads' own replies.
            if (t.fence)
                motor_logger().debug("电机{}的隔断应答{}迟到，已丢弃", *device, kind);
            else
                _warn_late_reply(*device, reply.type, t.delay);
            return ReplyClaim::DROPPED;
    }
    return ReplyClaim::DROPPED;
}

void Motor::_abort_readers() {
    std::lock_guard g(readers_mutex_);
    for (const auto& [mark, stoppable] : readers_) mark->abort();
}

void Motor::_abort_stoppable_readers() {
    std::lock_guard g(readers_mutex_);
    for (const auto& [mark, stoppable] : readers_)
        if (stoppable) mark->abort();
}

Motor::ReaderScope::ReaderScope(Motor& motor, double reply_window, std::optional<std::uint64_t> stops_seen)
    : mark(std::make_shared<QueryMark>(reply_window)), motor_(motor) {
    {
        std::lock_guard g(motor_.readers_mutex_);
        motor_.readers_.emplace_back(mark.get(), stops_seen.has_value());
    }
    // Registered first: a link that goes down (or a stop) from here on aborts the mark
    // itself.
    if (!motor_.connected.load()) mark->abort();
    if (stops_seen && motor_._emergency_stop_count() != *stops_seen) mark->abort();
}

Motor::ReaderScope::~ReaderScope() {
    // None of its queries is written from here on (one being written is waited for, not
    // the pause after it); one waiting for copies stops waiting.
    mark->close();
    motor_._wake_send_thread();
    bool owes = false;
    {
        // Its queries still owed absorb their replies until they expire.
        std::lock_guard g(motor_.outstanding_mutex_);
        motor_.ledger_.gave_up(mark->id());
        motor_.waiting_marks_.erase(mark->id());
        owes = !motor_.ledger_.owing(mark->id(), SteadyClock::now(), FENCE_KINDS).empty();
    }
    {
        // In a queuing turn: an emergency stop sorting the queue cannot put them back.
        const auto turn = motor_._queue_turn();
        std::vector<Command> unwritten = motor_.command_queue.take_if(
            [&](const Command& c) { return c.query_mark == mark && !c.owed_fences; });
        if (!unwritten.empty()) {
            std::vector<std::string> ids;
            ids.reserve(unwritten.size());
            for (Command& c : unwritten) ids.push_back(std::move(c.id));
            motor_._record_unwritten(ids);
        }
        // Ended by the link or a stop: nothing more is written for it. Else the send thread
        // writes its fences next; the reader does not wait for them (nor for the line's pace).
        if (owes && !mark->aborted() && motor_.connected.load()) {
            try {
                Command fences;
                fences.id = "owed_fences_" + std::to_string(mark->id());
                fences.type = CommandType::CONFIG_INFO_06_R;  // a read: a close drops it
                fences.timestamp = Motor::_wall_time();
                fences.query_mark = mark;
                fences.owed_fences = true;
                motor_._push_command(std::move(fences));
            } catch (const std::exception&) {
                // The link went down meanwhile: the next connection fences for itself.
            }
        }
    }
    std::lock_guard g(motor_.readers_mutex_);
    std::erase_if(motor_.readers_, [&](const auto& r) { return r.first == mark.get(); });
}

}  // namespace hand::tavrohand
