#pragma once
// Tavro motor driver: one `Motor` per motor bus (up to 16 joint motors, device ids
// 1..16, 255 = all), reached over a serial port with 20-byte CRC frames or as CAN FD
// frames through an SLCAN adapter.
//
// Public operations check their arguments, put a `Command` on the command queue and
// return its text identifier at once; the send thread writes the frames, the receive
// thread reassembles and parses replies into `Response`s, hands each to the reader whose
// query it answers (or, when none, to the response queue) and to callbacks. Readers wait
// with steady-clock deadlines and end at once when the link goes down. disconnect()
// ends the queue: what was queued before it is written before the link closes or
// dropped with a warning, never kept for a later connect(), and a queued disable is
// always written (see disconnect()).
//
// Errors: std::invalid_argument for bad arguments, hand::NotConnectedError (a
// std::runtime_error) "未连接到电机控制系统" when not connected. Order of the checks,
// for every queuing, configuration and reading operation: the connection first (a
// command refused with that error; a reader returning its not-connected value at
// once), then the arguments. The telemetry collector checks its time-outs first.
// Over SLCAN the link runs with the adapter's feedback off, so a frame the adapter
// refuses is known only after it was reported written: one refusal ends the link as a
// lost device does ("接收线程错误: CAN 适配器拒绝了发出的帧: ..." logged, disconnected,
// readers return their not-connected value); connect() again to go on.
// Thread safety: every public operation may be called from any thread; callbacks run
// on the receive thread.
#include <condition_variable>
#include <deque>
#include <set>

#include "hand/platform/errors.hpp"
#include "hand/platform/worker.hpp"
#include "hand/tavrohand/motor/assembler.hpp"
#include "hand/tavrohand/motor/config_data.hpp"
#include "hand/tavrohand/motor/reply_ledger.hpp"
#include "hand/tavrohand/motor/telemetry.hpp"
#include "hand/tavrohand/motor/transport.hpp"
#include "hand/tavrohand/motor/types.hpp"

namespace hand::tavrohand {

class Motor : public MotorConstants {
public:
    // ===== link: construction, connection, frames, receive pipeline (motor/link*.cpp) =====
    /// Prepares the driver; opens nothing. `port` is the serial device (also the default
    /// SLCAN channel), `baudrate` in bits per second. Throws hand::MissingComponentError
    /// with use_slcan when an installed CAN link factory gives no link
    /// (hand/tavrohand/motor/can_link.hpp).
    explicit Motor(std::string port = "COM4", int baudrate = 256000, MotorOptions options = {});
    /// Disconnects as disconnect() does (the queue written or dropped, both link threads
    /// joined, the link closed). Waits for a response callback still running to return,
    /// however long it takes (logged once after 1 s); must not run on a link thread.
    virtual ~Motor();
    Motor(const Motor&) = delete;
    Motor& operator=(const Motor&) = delete;

    /// Opens the serial port (time-outs 0.05 s) or the CAN link, empties the receive
    /// buffer and starts the send and receive threads. On a connected driver first closes
    /// the old link as disconnect() does; a command still queued from an earlier link is
    /// dropped (with the same warning), never written on this one. False on failure, its
    /// reason logged as a WARNING ("连接失败: ..." or "SLCAN 连接失败: ..."), and false from a
    /// response callback (the receive thread cannot restart itself). A disconnect() from
    /// another thread while it runs makes it return false, disconnected: an SLCAN
    /// adapter's start-up is cut short at its next wait (BM_SilentSlcanConnectCancel).
    /// An open serial port says nothing of the motors: the first answered read does.
    /// Every connect() begins a new connection: what began on an earlier one (a TavroHand
    /// move, a gesture, a read, a wait_until_written()) never goes on on it.
    bool connect();
    /// Ends the queue, stops and joins both threads, closes the link; always ends
    /// disconnected (a close error is logged). From the call on, nothing new is queued,
    /// no response callback begins (replies still in hand go to get_response() only) and
    /// readers on other threads return their not-connected value at once. What was queued
    /// before it is written before the link closes or dropped, never kept for a later
    /// connect(): the send thread writes it in queue order (reads are dropped, their
    /// readers have ended) for at most 100 ms plus its frames' time on the line
    /// (send_interval per frame, counted up to 1 s); pauses and all-motor sweeps see the
    /// deadline. Then every disable still queued (a disabling enable command or broadcast,
    /// an emergency stop) is written in one frame, ahead of what is dropped, and the rest
    /// is dropped with a warning that counts the commands by kind (wait_until_written()
    /// says false for them). So a disable followed by disconnect() leaves the motors
    /// disabled, unless the line is gone meanwhile; a response callback still running is
    /// waited for (logged once after 1 s). From a response callback it does not join its
    /// own thread (the next connect(), disconnect() or the destructor does); if another
    /// thread holds the connection (a connect() in progress), that call closes the link
    /// before it returns. From any other thread during a connect() it cuts that connect()
    /// short (it returns false) and returns once it ended, disconnected.
    void disconnect();
    /// True while connected and the serial port (or CAN link) is open.
    bool is_connected() const { return connected.load() && link_open_.load(); }

    /// Oldest response no query claimed (errors of commands, replies to configuration
    /// reads nobody waits on, replies nobody asked for), in arrival order, waiting at
    /// most `timeout` seconds (steady clock); nullopt when none came. A reply that
    /// answers a reader's query goes to that reader only and never appears here. Throws std::invalid_argument for a negative time-out.
    std::optional<Response> get_response(double timeout = 1.0);
    /// Discards every queued response.
    void clear_response_queue();
    struct QueueStatus {
        std::size_t command_queue_size = 0;
        std::size_t response_queue_size = 0;
        std::size_t receive_buffer_size = 0;
        std::string to_string() const;
    };
    /// Momentary lengths of the two queues and of the receive buffer.
    QueueStatus get_queue_status() const;
    /// Calls `callback` on the receive thread for every response of `response_type`, in
    /// registration order, after the response is queued and with no driver lock held.
    CallbackHandle add_response_callback(ResponseType response_type, ResponseCallback callback);
    /// Removes one registration; false when the handle is not registered for that type.
    bool remove_response_callback(ResponseType response_type, CallbackHandle handle);

    /// Empties the receive buffer (logs "接收缓冲区已清空").
    void clear_receive_buffer();
    /// Changes the receive-buffer limits given (bytes truncated, floors 256 and 8).
    void configure_receive_buffer(std::optional<double> max_size = std::nullopt,
                                  std::optional<double> trim_interval_sec = std::nullopt,
                                  std::optional<double> debug_preview_bytes = std::nullopt);
    struct BufferStatus {
        std::size_t receive_buffer_size = 0;
        std::size_t max_receive_buffer_size = 0;
        double receive_buffer_trim_interval = 0.0;
        std::size_t command_queue_size = 0;
        std::size_t response_queue_size = 0;
        std::uint64_t crc_error_count = 0;  // received frames dropped for a bad check code
        std::uint64_t discarded_byte_count = 0;  // bytes dropped without a frame head
        std::string to_string() const;
    };
    BufferStatus get_buffer_status() const;

    /// A standard frame: FRAME_HEAD, can_id little-endian, data zero-filled to 8 bytes,
    /// CRC-16/CCITT-FALSE of bytes 4-15 little-endian, 00 00. Throws std::out_of_range
    /// for an identifier outside 0..0xFFFFFFFF, std::invalid_argument for more than 8
    /// data bytes. Pure; any thread.
    Bytes _build_frame(std::int64_t can_id, std::span<const std::uint8_t> can_data) const;
    Bytes _build_frame(std::int64_t can_id, std::initializer_list<std::uint8_t> can_data) const {
        return _build_frame(can_id, std::span<const std::uint8_t>(can_data.begin(), can_data.size()));
    }
    static std::uint16_t _calculate_crc16_ccitt_false(std::span<const std::uint8_t> data) {
        return crc16_ccitt_false(data);
    }
    static constexpr const std::array<std::uint16_t, 256>& crc16_table = CRC16_CCITT_TABLE;

    /// Decodes one frame (standard frames by routing, broadcast frames by head) into zero
    /// or one response. Never throws for bad content (logged "解析单个数据帧失败: ").
    std::vector<Response> _parse_single_frame(std::span<const std::uint8_t> frame_data) const;
    /// Decodes every head-delimited packet of `data`; packets with a bad check code are
    /// skipped. Logs its progress at info.
    std::vector<Response> _parse_response_data(std::span<const std::uint8_t> data) const;

    /// Pause of `duration` seconds: none for <= 0, busy wait below 1 ms, else a sleep.
    static void _precise_sleep(double duration);

    const std::string port;
    const int baudrate;
    const bool use_slcan;
    const double send_interval;
    const int motor_count;
    /// Times a missing or corrupted reply of a read is asked for again (options).
    const int read_retries;
    /// Seconds a written query stays owed its reply at the least (options).
    const double reply_expiry;

    /// Waits until the send thread has written the command `command_id` (an identifier
    /// a queuing operation returned): true once it was written, false when its writing
    /// failed, it was dropped, the link stopped or `timeout` seconds (steady clock)
    /// passed. The last 1024 commands handed to the line are remembered, and apart from
    /// them the last 1024 dropped (by an emergency stop or a disconnect), so a written
    /// command is still answered true however many are dropped after it. A command queued
    /// on an earlier connection and not remembered as written is answered false at once
    /// (after a disconnect(), at the latest when the next connect() is made). Any thread.
    bool wait_until_written(const std::string& command_id, double timeout);
    // ===== end link =====

    // ===== commands: queuing interface and readers (motor/commands.cpp) =====
    /// Status of one motor, in three shapes:
    ///   full (from a motor's CONFIG_INFO_01 reply): has_motor_id() true, soft_version
    ///     set, temp an integer number of degrees Celsius;
    ///   default (no reply in time): online false, angle absent, fsm_state 0,
    ///     error_code 0, temp 25.0, bus_voltage 24.0;
    ///   not connected: as the default but temp 0.0 and bus_voltage 0.0.
    /// Angles in degrees, bus voltage in volts. fsm_state 9 means offline.
    struct MotorStatus {
        enum class Shape { FULL, DEFAULT, NOT_CONNECTED };
        Shape shape = Shape::DEFAULT;
        int motor_id = 0;          // full records only
        bool online = false;
        std::int64_t fsm_state = 0;
        std::int64_t error_code = 0;
        std::string soft_version;  // full records only ("v1.2.3")
        double temp = 25.0;
        std::optional<double> angle;
        double bus_voltage = 24.0;
        bool temp_integral = false;  // temp came from a reply as an integer

        static MotorStatus default_status();
        static MotorStatus not_connected_status();
        bool has_motor_id() const { return shape == Shape::FULL; }
        /// The record as a text-keyed map: keys, their order and integer-versus-float
        /// kinds as the shape has them (the default shapes have no motor_id and no
        /// soft_version; temp is an integer only in a full record).
        platform::ValueMap to_map() const;
        /// "{'online': False, 'angle': None, ...}"
        std::string to_string() const;
        friend bool operator==(const MotorStatus&, const MotorStatus&) = default;
    };

    // Queuing operations. Each checks its arguments, numbers the command
    // ("<operation>_<counter>", one counter for all kinds), puts it on the command queue
    // and returns the identifier at once; the send thread writes the frames in queue
    // order, send_interval apart, and never holds them behind a read that waits (below).
    // `callback` is stored in the command and never called.
    // Throws hand::NotConnectedError "未连接到电机控制系统" when not connected, else
    // std::invalid_argument "无效的电机ID: <id>" for an id outside 1..motor_count, for
    // non-finite values and for an angle, broadcast speed or current its frame cannot
    // carry (the message names the value and the range), and "广播命令没有指定任何电机" for
    // an angle, speed or current broadcast with an empty map (it would send every motor
    // 0); a refused call queues nothing and uses no number. Directions are checked on the
    // send thread: a failure there puts an ERROR_RESPONSE carrying the identifier on the
    // response queue. Thread safety: any thread.

    /// Enables (true) or disables one motor.
    std::string enable_motor(int motor_id, bool enable = true, CommandCallback callback = {});
    /// Enables or disables every motor with one frame (identifier 0xB1).
    std::string enable_all_motors(bool enable = true, CommandCallback callback = {});
    /// Enable broadcast: motor id -> enable; motors not named keep their state (an empty
    /// map changes none).
    std::string enable_motors_broadcast(const std::map<int, bool>& enable_states, CommandCallback callback = {});
    /// Enable broadcast naming motors 1..motor_count.
    std::string enable_all_motors_broadcast(bool enable = true, CommandCallback callback = {});
    /// Moves one motor to `angle_rad` radians at `speed` (fraction of full speed, held
    /// within 0..1). Refuses an angle outside [-256, 256) degrees (the frame carries
    /// 1/128 degree, truncated, in 16 bits).
    std::string set_motor_angle(int motor_id, double angle_rad, double speed = 0.5, CommandCallback callback = {});
    /// Jogs one motor: direction 0 stop, 1 clockwise, 2 counter-clockwise (another value
    /// fails on the send thread with "无效的方向值: <direction>").
    std::string jog_motor(int motor_id, int direction, CommandCallback callback = {});
    /// Disables every motor. Takes off the command queue every motion and
    /// configuration-write command still waiting (angles, speeds, currents, jogs, enables,
    /// the broadcasts, configuration setters and actions; wait_until_written() says false
    /// for them), reads staying queued, and queues the stop ahead of everything (a read
    /// whose query waits included); its executor writes the disable broadcast. Then it
    /// logs how many it discarded, as a warning. An operation queuing several moves
    /// (TavroHand's) is discarded whole or not at all, and a running interpolated move
    /// ends with an error, also while it reads its start angles. Commands queued after
    /// this call returns are written after the disable. During a disconnect() on another
    /// thread the stop is still written first; while not connected it leaves nothing
    /// queued (the motion and configuration commands it drops are warned) and then throws
    /// hand::NotConnectedError. With stop_signal false it is numbered and does nothing else.
    std::string emergency_stop(bool stop_signal = true, CommandCallback callback = {});
    /// Angle broadcast, motor id -> degrees (-256 < angle < 256 after the 1/128 degree
    /// truncation); motors not named get 0, so an empty map is refused. Two frames:
    /// motors 1-8, then 9-16.
    std::string set_motor_angles_broadcast(const std::map<int, double>& angles_deg, CommandCallback callback = {});
    /// Speed broadcast, motor id -> percent of full speed (0..100); like the angles, an
    /// empty map is refused.
    std::string set_motor_speeds_broadcast(const std::map<int, double>& speeds_percent,
                                           CommandCallback callback = {});
    /// Current broadcast, motor id -> milliamperes (0..3000); an empty map is refused.
    std::string set_motor_currents_broadcast(const std::map<int, int>& currents_ma, CommandCallback callback = {});

    // What a read returns (status, angle, configuration blocks, telemetry; serial and
    // SLCAN alike): a value only from its own query's reply, else none (the reason logged
    // at debug), never another query's answer, within this fault model of the line: a
    // motor answers each query at most once, in the order the queries reached it; a reply
    // may be lost, or late (after its reader gave up); a copy of a reply comes right
    // behind its original, before any other frame, within 2 ms on a serial port and 5 ms
    // over SLCAN. A later copy cannot be told from a later query's own answer and may be
    // taken for it; the slip shows (a reply nothing asked for) and puts that motor in doubt
    // until one extra query settles it. How replies are paired, and why:
    // motor/reply_ledger.hpp and motor/link_replies.cpp.
    // What a read costs: after an answered read, its one query; it returns when the reply
    // arrives, never waiting for the pause after the query. After a lost or late reply,
    // one query of another kind first (written by the send thread as soon as the read that
    // gave up returns, one broadcast query when several motors owe a reply). Right after a
    // reply of its motor and kind, its query waits until that reply's copy window has
    // passed, at most 50 ms; over SLCAN, behind a response callback that holds the receive
    // thread longer, that try gives no value. Only the query waits: stops and commands
    // queued meanwhile are written at their usual pace, and no command waits behind a read
    // (nor between the queries of an all-motor read).
    // A read's queries end with it: none is written after it returns or stays queued. A
    // try returns within its time-out + what is left of the pause after the last frame +
    // one extra query's pause + the copy window; a reply that reached the host in time is
    // the read's however late a held-up receive thread (a response callback, a log handler)
    // hands it over, so then the try waits on, at most 4 x its time-out + 150 ms past its
    // deadline. A reply later than reply_expiry after its query is dropped with a WARNING
    // naming reply_expiry (once per motor and reply kind). A configuration read nobody
    // waits on has its reply put on get_response(), as has a reply nobody asked for and a
    // copy of an answered one.
    // Retries: a read whose reply is missing or fails its check is asked again up to
    // read_retries times, never a motor whose first query still waits to be written;
    // motion and configuration writes are never repeated.
    //
    // Readers run on the caller's thread, queue a status query and wait for the
    // CONFIG_INFO_01 replies the receive thread hands them. Their time-out counts from
    // when the query is written to the line (a query behind queued commands first waits
    // its turn, at most 10 s), per try. They never throw for a missing answer: at the end
    // of the time-out they return defaults; while not connected they return at once with
    // their not-connected value, and when the port vanishes or disconnect() is called
    // during the wait they return it at once too (within about 100 ms).
    // `timeout` in seconds; absent takes default_<reader>_timeout() of the dynamic type,
    // so a subclass's defaults also hold when called through a Motor&. A time-out of 0
    // or less takes no reply and returns defaults: its query, queued once, leaves the
    // queue unwritten as the read returns (unless the send thread took it at once); a
    // longer one looks at the queue once more at its deadline. While connected, a
    // non-finite time-out or an id outside 1..motor_count throws std::invalid_argument.
    // All waits are on the steady clock. Thread safety: any thread.

    /// sync false: queue the query and wait for its reply. sync true: empty the response
    /// queue first, then the same. Default time-out 1.0 s.
    MotorStatus get_motor_status(int motor_id, bool sync = false, std::optional<double> timeout = std::nullopt);
    /// The `angle` (degrees) of get_motor_status's record; nullopt without an answer or
    /// when not connected. Default time-out 0.2 s.
    std::optional<double> get_motor_angle(int motor_id, bool sync = false,
                                          std::optional<double> timeout = std::nullopt);
    /// Online flag of every motor 1..motor_count (false without an answer). Collecting
    /// mode (sync false) queries all motors at once and always uses the whole time-out,
    /// then asks the motors that gave no answer again, each retry round with the whole
    /// time-out; sync true asks one motor after the other, each with time-out /
    /// motor_count per try.
    /// Default time-out 0.5 s.
    std::map<int, bool> get_all_motor_status(bool sync = false, std::optional<double> timeout = std::nullopt);
    /// Angle (degrees) of every motor 1..motor_count, nullopt without an answer.
    /// Collecting mode returns as soon as every motor answered, then asks the missing
    /// motors again one by one (read_retries rounds); `use_broadcast` sends the first
    /// query to device 255 instead of one per motor (collecting mode only). Default
    /// time-out 0.5 s.
    std::map<int, std::optional<double>> get_all_motor_angle(bool sync = false,
                                                             std::optional<double> timeout = std::nullopt,
                                                             bool use_broadcast = false);
    // ===== end commands =====

    // ===== configuration and telemetry (motor/config.cpp, motor/telemetry.cpp) =====
    // Configuration commands. Each checks its arguments and the connection, queues one
    // configuration command and returns its identifier "<method>_<counter>" at once;
    // the send thread writes one frame (identifier 0xA0). Nothing waits for the motor:
    // the information reads are answered as CONFIG_INFO_0N_RESPONSE on the response
    // queue (match them by type and device id), the actions and setters by nothing.
    // `device_id`: 1..16 for one motor, 255 for all; absent or 0 means 1.
    // `callback` is stored in the command and never called.
    // Errors, in this order: hand::NotConnectedError "未连接到电机控制系统";
    // std::invalid_argument "设备ID必须在0-255范围内"; for the setters "<name>参数不能为空"
    // when the parameter is absent, then the setter's range message. A refused call
    // queues nothing and uses no counter value. Thread safety: any thread.

    /// Restarts the motor.
    std::string config_reboot(std::optional<std::int64_t> device_id = std::nullopt, CommandCallback callback = {});
    /// Takes the present output angle as zero.
    std::string config_update_fin_zero(std::optional<std::int64_t> device_id = std::nullopt,
                                       CommandCallback callback = {});
    /// Updates the encoder zero.
    std::string config_update_enc_zero(std::optional<std::int64_t> device_id = std::nullopt,
                                       CommandCallback callback = {});
    /// Writes the motor's parameters to its flash memory.
    std::string config_write_flash(std::optional<std::int64_t> device_id = std::nullopt,
                                   CommandCallback callback = {});
    /// Reloads the motor's parameters from its flash memory.
    std::string config_read_flash(std::optional<std::int64_t> device_id = std::nullopt,
                                  CommandCallback callback = {});
    /// Information reads: block 1 (state, fault, version, temperature, angle, voltage),
    /// 2 (currents, speed, position), 3 (gains), 4 (levels, current limits),
    /// 5 (level-1 protection), 6 (burst timing).
    std::string config_get_info_01(std::optional<std::int64_t> device_id = std::nullopt,
                                   CommandCallback callback = {});
    std::string config_get_info_02(std::optional<std::int64_t> device_id = std::nullopt,
                                   CommandCallback callback = {});
    std::string config_get_info_03(std::optional<std::int64_t> device_id = std::nullopt,
                                   CommandCallback callback = {});
    std::string config_get_info_04(std::optional<std::int64_t> device_id = std::nullopt,
                                   CommandCallback callback = {});
    std::string config_get_info_05(std::optional<std::int64_t> device_id = std::nullopt,
                                   CommandCallback callback = {});
    std::string config_get_info_06(std::optional<std::int64_t> device_id = std::nullopt,
                                   CommandCallback callback = {});

    // Setters: the motor's raw setting, sent unscaled. Ranges (both bounds included):
    // new_id 1..254 and never with device_id 255; mode CONFIG_MODE_NONE/SPD/POS;
    // baud_level 0..4; level 0..5; cold_time, plus_time 0..255 (25 ms counts); the
    // gains -32768..32767; the currents (Q15, 32767 = 5.625 A) and the delays and the
    // window (milliseconds) 0..65535.
    std::string config_set_id(std::optional<std::int64_t> device_id = std::nullopt,
                              std::optional<std::int64_t> new_id = std::nullopt, CommandCallback callback = {});
    std::string config_ctrl_mode_sw(std::optional<std::int64_t> device_id = std::nullopt,
                                    std::optional<std::int64_t> mode = std::nullopt, CommandCallback callback = {});
    std::string config_set_pos_kp(std::optional<std::int64_t> device_id = std::nullopt,
                                  std::optional<std::int64_t> kp = std::nullopt, CommandCallback callback = {});
    std::string config_set_pos_kd(std::optional<std::int64_t> device_id = std::nullopt,
                                  std::optional<std::int64_t> kd = std::nullopt, CommandCallback callback = {});
    std::string config_set_spd_kp(std::optional<std::int64_t> device_id = std::nullopt,
                                  std::optional<std::int64_t> kp = std::nullopt, CommandCallback callback = {});
    std::string config_set_spd_ki(std::optional<std::int64_t> device_id = std::nullopt,
                                  std::optional<std::int64_t> ki = std::nullopt, CommandCallback callback = {});
    std::string config_baud_rate(std::optional<std::int64_t> device_id = std::nullopt,
                                 std::optional<std::int64_t> baud_level = std::nullopt, CommandCallback callback = {});
    std::string config_pos_lpf_lv(std::optional<std::int64_t> device_id = std::nullopt,
                                  std::optional<std::int64_t> level = std::nullopt, CommandCallback callback = {});
    std::string config_max_cur(std::optional<std::int64_t> device_id = std::nullopt,
                               std::optional<std::int64_t> max_cur = std::nullopt, CommandCallback callback = {});
    std::string config_protect_cur_limit(std::optional<std::int64_t> device_id = std::nullopt,
                                         std::optional<std::int64_t> limit_cur = std::nullopt,
                                         CommandCallback callback = {});
    std::string config_protect_cur_lv1(std::optional<std::int64_t> device_id = std::nullopt,
                                       std::optional<std::int64_t> lv1_cur = std::nullopt,
                                       CommandCallback callback = {});
    std::string config_cur_lv1_delay(std::optional<std::int64_t> device_id = std::nullopt,
                                     std::optional<std::int64_t> delay = std::nullopt, CommandCallback callback = {});
    std::string config_recv_cur(std::optional<std::int64_t> device_id = std::nullopt,
                                std::optional<std::int64_t> recv_cur = std::nullopt, CommandCallback callback = {});
    std::string config_cur_recv_win(std::optional<std::int64_t> device_id = std::nullopt,
                                    std::optional<std::int64_t> window = std::nullopt, CommandCallback callback = {});
    std::string config_cold_time(std::optional<std::int64_t> device_id = std::nullopt,
                                 std::optional<std::int64_t> cold_time = std::nullopt, CommandCallback callback = {});
    std::string config_plus_time(std::optional<std::int64_t> device_id = std::nullopt,
                                 std::optional<std::int64_t> plus_time = std::nullopt, CommandCallback callback = {});

    /// The 8 data bytes of a set / read configuration command (config_data.hpp).
    static ConfigData _build_config_set_data(std::string_view config_type, const ConfigArgs& args) {
        return build_config_set_data(config_type, args);
    }
    static ConfigData _build_config_get_data(std::string_view config_type, const ConfigArgs& args) {
        return build_config_get_data(config_type, args);
    }

    /// Angle, speed and current of every motor 1..motor_count (keys ascending; a motor
    /// that did not answer has an empty row), from CONFIG_INFO_02 replies. Modes: one
    /// synchronous read per motor (sync, the default), all reads queued then gathered
    /// (sync false), or one read to device 255 (use_broadcast). The queued and broadcast
    /// modes gather until every motor answered or the budget ran out; the broadcast mode
    /// logs "成功读取所有电机状态包2" when all answered, else a warning with the count.
    /// A motor missing after the gathering is asked again on its own (read_retries).
    /// Not connected: all rows empty, nothing sent; when the port vanishes or
    /// disconnect() is called during the gathering it ends at once, the rows not read
    /// empty. Takes only the replies to its own reads and leaves the response queue
    /// alone. Blocks the caller.
    /// Throws std::invalid_argument for a time-out that is not finite (NaN or infinite),
    /// before anything is queued.
    TelemetryMap get_all_motors_angle_speed_current(const TelemetryOptions& options = {});

    /// A row with every value absent.
    static TelemetryRow _empty_telemetry_row() { return TelemetryRow{}; }
    /// The row of one CONFIG_INFO_02 reply; nullopt gives the empty row.
    static TelemetryRow _telemetry_from_info02_data(const std::optional<ConfigInfo02Data>& data);
    /// Seconds to gather: total_timeout when given, else max(per motor x count, floor).
    static double _telemetry_collect_budget(std::optional<double> total_timeout, double timeout_per_motor,
                                            int motor_count, double floor);
    /// Rows for ids 1..motor_count: the collected row, else an empty one.
    static TelemetryMap _telemetry_map_complete(int motor_count, TelemetryMap collected);
    // ===== end configuration =====

protected:
    // ===== link (protected) =====
    /// Writes one frame under the write lock, then pauses send_interval (in slices that
    /// see a stop). Throws hand::NotConnectedError "未连接到电机控制系统", or
    /// hand::WriteError "发送数据失败: <reason>" or "通信线程正在停止，帧未发送" once a
    /// stop was asked for (both std::runtime_error).
    /// `written`, if given, is called once the frame was written, before the pause.
    void _send_raw(std::span<const std::uint8_t> frame, const std::function<void()>& written = {});
    /// True from a stop request until the next start of the link threads.
    bool _stop_requested() const { return send_worker_.stop_requested(); }
    /// Moves on with every connect() and every end of a connection (disconnect(), a lost
    /// link). An operation that takes it where it begins, in a queuing turn (_queue_turn())
    /// with the connection checked, belongs to that connection: _on_connection() says
    /// whether it still stands, also after a disconnect() followed at once by a connect().
    std::uint64_t _connection_epoch() const { return connection_epoch_.load(); }
    bool _on_connection(std::uint64_t epoch) const { return connected.load() && connection_epoch_.load() == epoch; }
    /// Feeds received bytes through the receive pipeline (append, reassemble, check,
    /// parse, queue, callbacks) as the receive thread does; for replays and fuzzing.
    void _on_bytes_received(std::span<const std::uint8_t> chunk);
    /// The same, for bytes read from the port as `receipt` tells (ReplyLedger::Receipt).
    /// `unplaced`, when given, is cleared once every reply in them has been placed in the
    /// ledger (before the last one's callbacks run).
    void _on_bytes_received(std::span<const std::uint8_t> chunk, const ReplyLedger::Receipt& receipt,
                            std::atomic<bool>* unplaced = nullptr);
    // Queries and fences on the send thread (motor/link_replies.cpp): a query to `device`
    // (255: every motor) with the fences it needs first (false, nothing written, when its
    // reader has returned); the fences a reader that gave up still owes.
    void _record_query_written(const Command& command, int device);
    bool _write_query(const Command& command, int device, std::span<const std::uint8_t> frame);
    void _write_give_up_fences(const QueryMark& mark);
    void _write_owed_fences(const QueryMark& mark);
    void _write_fences(const std::map<int, int>& fences, int kind, std::uint64_t reader,
                       std::chrono::steady_clock::duration window);
    void _send_fence(int device, int kind);
    /// Up to three calls of `attempt`; after an IoError waits 20 ms, then 40 ms, calling
    /// `discard` before each retry; the third IoError and any other error propagate.
    static void _write_with_retry(const std::function<void()>& attempt, const std::function<void()>& discard,
                                  const std::function<void(std::chrono::milliseconds)>& wait) {
        write_with_retry(attempt, discard, wait);
    }
    void _start_communication_threads();
    void _stop_communication_threads();
    void _send_loop(std::stop_token stop);
    void _receive_loop(std::stop_token stop);
    /// `receipt`: how the bytes carrying them were read (_reply_receipt()).
    /// `unplaced`: cleared once the last of them has been placed (nullptr: left alone).
    void _deliver_responses(std::vector<Response>& responses, const ReplyLedger::Receipt& receipt,
                            std::atomic<bool>* unplaced = nullptr);
    // How far the receive side has come, for the reply ledger and the waits on it
    // (motor/link.cpp, motor/link_receive.cpp, motor/link_replies.cpp).
    std::uint64_t _reply_stamp();
    ReplyLedger::Receipt _reply_receipt();
    void _port_quiet(std::chrono::steady_clock::time_point at);
    void _wait_for_copies(int device, int kind, const QueryMark* mark);
    std::optional<std::chrono::steady_clock::time_point> _line_seen_empty();
    bool _receive_behind(std::chrono::steady_clock::time_point at) const;
    /// The dispatcher the send thread hands every command to (motor/commands.cpp).
    void _execute_command(const Command& command);

    // The frame parser routes a configuration reply with decode_config_reply (replies.hpp);
    // these wrap one decoder's record into a Response with the frame.
    Response _config_reply_response(ConfigReply reply, std::span<const std::uint8_t> frame_data) const;
    Response _parse_config_info_01_response(int device_id, std::span<const std::uint8_t> config_data,
                                            std::span<const std::uint8_t> frame_data) const;
    Response _parse_config_info_02_response(int device_id, std::span<const std::uint8_t> config_data,
                                            std::span<const std::uint8_t> frame_data) const;
    Response _parse_config_info_03_response(int device_id, std::span<const std::uint8_t> config_data,
                                            std::span<const std::uint8_t> frame_data) const;
    Response _parse_config_info_04_response(int device_id, std::span<const std::uint8_t> config_data,
                                            std::span<const std::uint8_t> frame_data) const;
    Response _parse_config_info_05_response(int device_id, std::span<const std::uint8_t> config_data,
                                            std::span<const std::uint8_t> frame_data) const;
    Response _parse_config_info_06_response(int device_id, std::span<const std::uint8_t> config_data,
                                            std::span<const std::uint8_t> frame_data) const;
    Response _parse_config_response(int device_id, int config_index, std::span<const std::uint8_t> config_data,
                                    std::span<const std::uint8_t> frame_data) const;

    /// Wall-clock seconds since the epoch, for time stamps.
    static double _wall_time();

    std::atomic<bool> connected{false};
    std::atomic<bool> running{false};
    std::atomic<std::uint64_t> receive_sequence_{0};  // last sequence given to a reply
    std::atomic<std::uint64_t> command_counter{0};
    platform::BlockingQueue<Command> command_queue;
    platform::BlockingQueue<Response> response_queue;

    // Receive buffer and its limits, guarded by buffer_lock.
    mutable std::mutex buffer_lock;
    FrameAssembler assembler_;
    // ===== end link (protected) =====

    // ===== commands (protected): dispatcher and executors =====
    // Default reader time-outs in seconds; a subclass overrides them to change what an
    // absent `timeout` means (also for calls through a Motor&).
    virtual double default_get_motor_status_timeout() const { return 1.0; }
    virtual double default_get_motor_angle_timeout() const { return 0.2; }
    virtual double default_get_all_motor_status_timeout() const { return 0.5; }
    virtual double default_get_all_motor_angle_timeout() const { return 0.5; }

    // Executors, called by _execute_command on the send thread with the queued command;
    // they read their typed arguments from command.data and throw on failure, also for
    // arguments of another kind (the dispatcher turns that into an ERROR_RESPONSE). The
    // all-motor queries log and skip a failed motor instead.
    void _execute_enable_motor(const Command& command);
    void _execute_enable_all_motors(const Command& command);
    void _execute_set_motor_angle(const Command& command);
    void _execute_jog_motor(const Command& command);
    void _execute_emergency_stop(const Command& command);
    void _execute_get_motor_status(const Command& command);
    void _execute_get_motor_angle(const Command& command);
    void _execute_get_all_motor_status(const Command& command);
    void _execute_get_all_motor_angle(const Command& command);
    void _execute_set_motor_angles_broadcast(const Command& command);
    void _execute_set_motor_speeds_broadcast(const Command& command);
    void _execute_set_motor_currents_broadcast(const Command& command);
    void _execute_enable_all_motors_broadcast(const Command& command);
    void _execute_enable_motors_broadcast(const Command& command);

    /// Checks every (motor id, slot value) entry against 1..motor_count and
    /// value_range, then writes the group 1 frame (motors 1-8, head1) and the group 2
    /// frame (motors 9-16, head2). Throws hand::NotConnectedError when not connected,
    /// std::invalid_argument for a bad entry (nothing written then).
    void _broadcast_motor_values(const platform::OrderedMap<int, std::int64_t>& values, const Head2& head1,
                                 const Head2& head2, std::pair<double, double> value_range,
                                 std::string_view value_name);

    // Reader steps (time-outs in seconds, measured on the steady clock).
    MotorStatus _get_motor_status_sync(int motor_id, double timeout);
    // The collectors take the replies the link handed to `mark` (only answers to its
    // queries); the time-out starts when the mark records a write beyond `writes_before`.
    // They end at once when the link goes down (the mark is aborted).
    MotorStatus _get_latest_motor_status(int motor_id, double timeout, QueryMark& mark, std::size_t writes_before);
    /// `answered` (if given) gains every motor that answered.
    std::map<int, bool> _get_latest_all_motor_status(double timeout, QueryMark& mark, std::size_t writes_before,
                                                     std::set<int>* answered = nullptr);
    /// Returns early once `expected` motors (default motor_count) answered.
    std::map<int, std::optional<double>> _get_latest_all_motor_angle(double timeout, QueryMark& mark,
                                                                     std::size_t writes_before, int expected = -1);
    /// A reader's record for the whole call: registered so that a link going down wakes
    /// it at once, closed and forgotten however the reader leaves. Aborted from the start
    /// when the link is already down.
    class ReaderScope {
    public:
        /// With `stops_seen` (an _emergency_stop_count()) the reader also ends, as if
        /// the link went down, once an emergency stop follows that count.
        ReaderScope(Motor& motor, double reply_window, std::optional<std::uint64_t> stops_seen = std::nullopt);
        ~ReaderScope();
        ReaderScope(const ReaderScope&) = delete;
        ReaderScope& operator=(const ReaderScope&) = delete;
        QueryMark& operator*() const { return *mark; }
        QueryMark* operator->() const { return mark.get(); }
        const std::shared_ptr<QueryMark> mark;

    private:
        Motor& motor_;
    };

    /// wait_until_written()'s answer, with nullopt where it says false only because
    /// `timeout` passed while the command may still be written (it waits in the queue).
    std::optional<bool> _written_outcome(const std::string& command_id, double timeout);

    /// Held across a multi-frame operation's queuing: an emergency stop then discards
    /// all of it or none of it.
    std::unique_lock<std::recursive_mutex> _queue_turn() const { return std::unique_lock(queue_turn_); }
    /// Emergency stops so far; a running operation that sees it change ends.
    std::uint64_t _emergency_stop_count() const { return emergency_stops_.load(); }
    /// True when a motor angle in radians fits the move frame (see set_motor_angle).
    static bool _motor_angle_sendable(double angle_rad);

    /// get_motor_angle(motor_id, false, timeout) for a motion that reads where it starts:
    /// the read also ends, with no value, once an emergency stop follows `stops_seen`
    /// (_emergency_stop_count() when the motion began).
    std::optional<double> _motor_angle_until_stop(int motor_id, double timeout, std::uint64_t stops_seen);

    /// When the reader's time-out starts: the time the mark records a write beyond
    /// `writes_before` (waiting for the send thread, at most 10 s), or now when the send
    /// thread does not run or the link went down.
    std::chrono::steady_clock::time_point _query_written_at(const QueryMark& mark, std::size_t writes_before);
    /// Where a received reply goes.
    enum class ReplyClaim {
        UNCLAIMED,  // nobody's answer: the response queue (get_response)
        CLAIMED,    // the proven answer to `owner`'s waiting query
        DROPPED,    // absorbed, in doubt, a copy or late: logged, nobody gets it
    };
    /// Asks the reply ledger whose answer a reply read at `stamp` is (see the readers'
    /// rule) and logs a reply it drops.
    ReplyClaim _assign_reply(Response& reply, const ReplyLedger::Receipt& receipt, std::shared_ptr<QueryMark>& owner);
    /// The status record a response carries: a CONFIG_INFO_01 reply (typed or as a
    /// map) or a STATUS_RESPONSE map, from a motor within 1..motor_count; else nullopt.
    std::optional<MotorStatus> _unified_motor_status_from_response(const Response& response) const;
    std::optional<MotorStatus> _config_info_01_to_status_shape(const ConfigInfo01Data& data) const;
    /// Map form: absent keys take the record's fallbacks (fsm_state 9, error_code 0,
    /// soft_version "", temp 25.0, angle absent, bus_voltage 24.0).
    std::optional<MotorStatus> _config_info_01_to_status_shape(const platform::ValueMap& data) const;

    /// Order in which the all-motor queries address motors: 1, 4, 7, 10, 13, 2, 5, ...,
    /// 15, then 16; ids above motor_count are left out.
    static std::vector<int> _sweep_order(int motor_count);
    /// The 20-byte enable broadcast: byte 2+k is motor k+1's slot (1 enable, 2 disable,
    /// 0 not named), then the CRC of bytes 2-17. Throws std::invalid_argument for an id
    /// outside 1..16.
    static Bytes _enable_broadcast_frame(const std::map<int, bool>& states);
    /// A value broadcast frame: head, eight signed 16-bit slots, CRC of bytes 2-17.
    static Bytes _value_broadcast_frame(const Head2& head, const std::array<std::int16_t, 8>& slots);
    // ===== end commands (protected) =====

    // ===== configuration (protected): executors =====
    /// Build and write one configuration frame for a set/action or read command (send
    /// thread). A failure is logged and thrown again, so the dispatcher posts an
    /// ERROR_RESPONSE with the command's id.
    void _execute_config_set_command(const Command& command);
    void _execute_config_get_command(const Command& command);

    /// Queues one CONFIG_INFO_02 read of `device_id` with the identifier
    /// "<tag>_<counter after the increase>", its write recorded in `mark`. Checks no
    /// connection. Throws std::invalid_argument for a device id outside 0..255 (nothing
    /// queued).
    void _enqueue_config_info_02_read(std::int64_t device_id, std::string_view tag,
                                      std::shared_ptr<QueryMark> mark = nullptr);
    /// Queues one CONFIG_INFO_02 read and waits up to `timeout` seconds (default
    /// default_get_config_info_02_sync_timeout(), counted from the write, per try) for
    /// that motor's reply to it, retrying as the readers do; other responses stay
    /// queued. nullopt on time-out or failure (logged). Throws std::invalid_argument for
    /// a device id outside 0..255 or a time-out that is not finite.
    std::optional<ConfigInfo02Data> _get_config_info_02_sync(std::int64_t device_id,
                                                             std::optional<double> timeout = std::nullopt);
    /// Takes CONFIG_INFO_02 replies until every motor 1..motor_count has a row (those
    /// in `collected` count) or `budget` seconds passed (then still those already
    /// waiting); the latest row per motor. With `mark` only the replies the link handed
    /// to it are taken (the response queue is not touched) and the wait ends when the
    /// link goes down; without one CONFIG_INFO_02 replies are taken from the response
    /// queue and the rest is dropped. A budget of 0 or less takes nothing.
    TelemetryMap _drain_config_info_02_to_telemetry(int motor_count, double budget, QueryMark* mark = nullptr,
                                                    TelemetryMap collected = {});

    /// Defaults of the time-outs above, in seconds (0.2 each); a derived driver may
    /// change them, also for calls made through a Motor&.
    virtual double default_get_config_info_02_sync_timeout() const { return 0.2; }
    virtual double default_get_all_motors_angle_speed_current_timeout() const { return 0.2; }
    // ===== end configuration (protected) =====

private:
    // ===== link (private state) =====
    std::mutex lock;  // write lock: one frame at a time, held across the pause
    std::unique_ptr<ByteTransport> transport_;  // opened and closed under the write lock

    std::mutex lifecycle_mutex_;  // connect / disconnect
    std::atomic<bool> link_open_{false};            // transport open
    std::atomic<bool> disconnect_requested_{false};  // by a callback while connect() ran
    std::atomic<bool> link_lost_{false};  // the receive thread found the device gone
    std::atomic<bool> stop_logged_{false};  // this stop was said: a later one finds nothing to stop
    std::atomic<std::uint64_t> connection_epoch_{0};
    std::atomic<std::uint64_t> first_command_of_connection_{0};  // command_counter at the last connect()
    /// A connection began or ended: the epoch moves on, and waiters on written commands
    /// look again at once.
    void _next_connection_epoch();

    // A connect() under way, which a disconnect() from another thread cuts short.
    std::mutex connect_state_mutex_;
    std::condition_variable connect_state_cv_;
    bool connect_running_ = false;    // under connect_state_mutex_
    bool connect_opening_ = false;    // the transport's open() runs
    bool connect_cancelled_ = false;  // a disconnect() came while it ran
    /// Makes a running connect() fail, cutting its open() short; returns once that open()
    /// ended (the connect() then returns false soon after). Nothing when none runs.
    void _cancel_running_connect();
    bool _connect_cancelled();

    // Closing: disconnect() lets the send thread write what was queued before it, up to a
    // deadline; then one frame carries every disable still waiting and the rest is dropped.
    enum class ClosePhase { OPEN, PREPARING, DRAINING };
    std::atomic<ClosePhase> close_phase_{ClosePhase::OPEN};
    std::atomic<std::chrono::steady_clock::rep> close_deadline_{0};  // steady ticks, while DRAINING
    /// Refuses new commands, ends the readers, takes the reads off the queue and sets the
    /// deadline by which the send thread has written the rest. Once per close.
    void _begin_close();
    /// After the send thread ended: writes one frame for every disable still queued and
    /// drops the rest with a warning that counts them by kind.
    void _settle_queue_at_close();
    /// Drops queued commands that were never written: their waiters learn so, and the
    /// motion and configuration among them are counted in one warning.
    void _drop_unwritten(std::deque<Command>& commands, std::string_view why);
    /// The pause before the disable frame a close writes last, in seconds.
    double _disable_pace() const;
    /// Frames may be written: connected, or closing on a line that is still there.
    bool _link_writable() const;
    bool _past_close_deadline() const;
    /// The send thread ends what it is doing: a stop, or a close has begun.
    bool _stopping() const { return _stop_requested() || close_phase_.load() != ClosePhase::OPEN; }
    void _record_executed(std::string id, bool written);
    /// Commands dropped unwritten, many at once, kept apart from the executed ones so
    /// that a long drop never pushes a written command out of memory; empties `ids`.
    void _record_unwritten(std::vector<std::string>& ids);
    static constexpr std::size_t EXECUTED_KEPT = 1024;
    std::atomic<std::size_t> receive_buffer_size_{0};  // mirror of the assembler's size

    // Which reply answers which query (see the readers' rule), and the readers that wait
    // for answers by QueryMark::id(). Both under outstanding_mutex_.
    std::mutex outstanding_mutex_;
    // Held from a query's entry in the ledger to its frame's write (before
    // outstanding_mutex_), so the ledger's order is the line's.
    std::mutex query_write_mutex_;
    ReplyLedger ledger_{ReplyLedger::duration::zero()};  // its expiry set by the constructor
    std::condition_variable quiet_cv_;  // the ledger saw the port empty (outstanding_mutex_)
    // The receive thread's progress, for readers whose wait ends (_receive_behind()):
    // bytes taken off the line and not yet handed over; bytes taken off the line whose
    // replies the ledger has not placed yet (set by the line before they leave it); the
    // start of the blocking read it is in (0: none); the end of its last look that found
    // the line empty, every byte before it handed over (steady-clock ticks).
    std::atomic<bool> rx_taking_{false};
    std::atomic<bool> rx_unplaced_{false};
    std::atomic<std::chrono::steady_clock::rep> rx_read_since_{0};
    std::atomic<std::chrono::steady_clock::rep> rx_caught_up_{0};
    std::map<std::uint64_t, std::shared_ptr<QueryMark>> waiting_marks_;
    std::set<std::pair<int, ResponseType>> late_warned_;
    /// A reply dropped because its read had ended: a warning (once per motor and kind)
    /// when it came later than reply_expiry after its query, else a debug line.
    void _warn_late_reply(int device, ResponseType kind, std::chrono::steady_clock::duration delay);

    // Readers waiting now; the link aborts their records when it goes down.
    std::mutex readers_mutex_;
    std::vector<std::pair<QueryMark*, bool>> readers_;  // with: ends at an emergency stop
    /// Wakes every waiting reader: the link is down, no reply will come.
    void _abort_readers();
    /// Ends the readers that end at an emergency stop.
    void _abort_stoppable_readers();
    /// get_motor_angle's queued read, its reader made as ReaderScope makes it.
    std::optional<double> _read_motor_angle(int motor_id, double timeout, std::optional<std::uint64_t> stops_seen);

    // Recently executed commands: identifier and whether the writing succeeded.
    std::mutex executed_mutex_;
    std::condition_variable executed_cv_;
    std::deque<std::pair<std::string, bool>> executed_;
    std::deque<std::string> unwritten_;  // dropped before the line, newest last
    std::atomic<bool> command_failed_{false};  // set by the dispatcher on the send thread

    struct CallbackEntry {
        CallbackHandle handle;
        std::shared_ptr<const ResponseCallback> callback;
    };
    mutable std::mutex callbacks_mutex_;
    std::map<ResponseType, std::vector<CallbackEntry>> response_callbacks;
    CallbackHandle next_callback_handle_ = 1;

    // Queuing and emergency_stop() take turns, so a stop discards all or nothing of a
    // multi-frame operation. Recursive: such an operation queues through the public calls.
    mutable std::recursive_mutex queue_turn_;
    std::atomic<std::uint64_t> emergency_stops_{0};
    /// Empties the command queue: the motion and configuration-write commands are
    /// discarded (their waiters learn they were not written), the rest go to `kept` in
    /// their order. The count discarded.
    std::size_t _discard_queued_motion(std::deque<Command>& kept);

    bool _on_link_thread() const;
    /// parse_frame at the present wall time; a frame a decoder refuses is logged
    /// ("解析单个数据帧失败: ") and gives nothing.
    std::optional<Response> _parse_frame_logged(std::span<const std::uint8_t> frame) const;
    /// Closes the transport; logs failures, never throws.
    void _close_link();
    /// Pause after a frame: send_interval, cut short by a stop request or the close
    /// deadline.
    void _pace_after_frame();
    /// Writes one frame under the write lock, calls `written` (if given), then paces; no
    /// connection check.
    void _write_frame(std::span<const std::uint8_t> frame, const std::function<void()>& written = {});
    /// With the lifecycle lock held: carries out a disconnect() that a callback asked
    /// for while this thread held the lock. True when it did.
    bool _honour_disconnect_request();
    /// Executes one command taken off the queue and records whether it was written.
    void _run_command(Command& command);
    // A stop or a command never waits behind a read. While a read is in hand on the send
    // thread (its query waiting for copies, a sweep between its frames): the first queued
    // command that is not a read (nullopt when none, or closing); running one, the read
    // keeping its own outcome; running all that wait; waking such a wait (a command was
    // queued, a reader returned).
    std::optional<Command> _take_waiting_command();
    void _run_beside_read(Command command);
    void _run_waiting_commands();
    void _wake_send_thread();
    // ===== end link (private state) =====

    // ===== commands (private) =====
    /// Numbers and queues one command (at the front when `urgent`); throws
    /// hand::NotConnectedError "未连接到电机控制系统" before numbering when not connected.
    std::string _queue_command(std::string_view prefix, CommandType type, CommandData data,
                               CommandCallback callback, bool urgent = false,
                               std::shared_ptr<QueryMark> mark = nullptr);
    /// Every command reaches the queue here, in a queuing turn: an emergency stop sees it
    /// whole, before or after its discarding, never in between.
    /// With `epoch`, the connection the caller checked: refused unless it still stands.
    void _push_command(Command command, bool urgent = false, std::optional<std::uint64_t> epoch = std::nullopt);
    void _require_connected() const;
    void _require_motor_id(int motor_id) const;
    double _resolve_timeout(std::optional<double> timeout, double fallback) const;
    void _write_status_query(const Command& command, int device_id);
    /// The per-motor query sweep of the all-motor readers; stops at a stop request.
    void _sweep_status_queries(const Command& command, fmt::format_string<int, const char*> failure);
    static int _checked_motor_count(int motor_count);
    // Refuses a motor count the 16-slot broadcast frames cannot carry while the driver
    // is being built (initialised after motor_count, before any thread exists).
    const int commands_motor_count_ = _checked_motor_count(motor_count);
    /// _queue_command for a reader's query: false instead of a throw when the link is down.
    bool _queue_query(std::string_view prefix, CommandType type, CommandData data, std::shared_ptr<QueryMark> mark);
    // ===== end commands (private) =====

    // ===== configuration (private) =====
    /// The shared tail of the configuration commands: device id default, identifier,
    /// Command, queueing. The connection and the device id are checked by the caller.
    std::string _queue_config_command(std::string_view method, CommandType type, std::optional<std::int64_t> device_id,
                                      std::optional<std::int64_t> value, CommandCallback callback);
    /// A setter: connection, device id, missing parameter, range, then queueing.
    std::string _config_setter(std::string_view method, CommandType type, std::optional<std::int64_t> device_id,
                               std::string_view key, std::optional<std::int64_t> value, CommandCallback callback);
    /// Both executors: build data and frame, log (info for set, debug for read), write.
    void _execute_config_frame(const Command& command, bool set_kind);
    // ===== end configuration (private) =====

    // Last members: destroyed first, so both threads are joined before anything they use
    // is freed.
    platform::Worker send_worker_{"tavro-send"};
    platform::Worker receive_worker_{"tavro-receive"};
};

}  // namespace hand::tavrohand
