#pragma once
// Record layouts, constants and function signatures of the ZLG/ZHCX USB-CAN vendor
// libraries, as the CAN controller (hand/can_utils/busgate.hpp) uses them. This is the
// project's own definition, written from what the controller needs; the vendor library
// itself is loaded at run time and never linked.
//
//     VCI_CAN_OBJ frame{};                    // zero-filled, as the vendor calls expect
//     frame.ID = 0x123; frame.DataLen = 2; frame.Data[0] = 0xAA;
//
// Two families: the VCI interface names a device by (type, index, channel); the ZCAN
// interface works on the handles its open and init calls return. Records are plain
// standard-layout structs passed by address. Header only; no state.
#include <cstdint>

#if defined(_WIN32)
#define HAND_ZCAN_CALL __stdcall
#else
#define HAND_ZCAN_CALL
#endif

namespace hand::can_utils::utils {

// ---- constants ----------------------------------------------------------------------

/// Device type of the USBCAN-II box, the controller's default.
inline constexpr std::uint32_t VCI_USBCAN2 = 41;
/// Success status of the ZCAN set-up calls.
inline constexpr std::uint32_t STATUS_ERR = 0;
inline constexpr std::uint32_t STATUS_OK = 1;
/// Failure results of ZCAN_OpenDevice and ZCAN_InitCAN.
inline constexpr std::uintptr_t INVALID_DEVICE_HANDLE = 0;
inline constexpr std::uintptr_t INVALID_CHANNEL_HANDLE = 0;
/// Channel and queue kinds.
inline constexpr std::uint32_t TYPE_CAN = 0;
inline constexpr std::uint32_t TYPE_CANFD = 1;
/// Flag bit of canfd_frame::flags: bit-rate switch.
inline constexpr std::uint8_t CANFD_BRS = 0x01;
/// Flag bit of canfd_frame::flags: error state indicator.
inline constexpr std::uint8_t CANFD_ESI = 0x02;

using DEVICE_HANDLE = void*;
using CHANNEL_HANDLE = void*;

// ---- VCI records ----------------------------------------------------------------------

struct VCI_INIT_CONFIG {
    std::uint32_t AccCode;
    std::uint32_t AccMask;
    std::uint32_t Reserved;
    std::uint8_t Filter;
    std::uint8_t Timing0;
    std::uint8_t Timing1;
    std::uint8_t Mode;
};

struct VCI_CAN_OBJ {
    std::uint32_t ID;
    std::uint32_t TimeStamp;
    std::uint8_t TimeFlag;
    std::uint8_t SendType;
    std::uint8_t RemoteFlag;
    std::uint8_t ExternFlag;
    std::uint8_t DataLen;
    std::uint8_t Data[8];
    std::uint8_t Reserved[3];
};

// ---- ZCAN records ---------------------------------------------------------------------

/// Classic frame: identifier without flag bits, flags as single bits.
struct can_frame {
    std::uint32_t can_id : 29;
    std::uint32_t err : 1;
    std::uint32_t rtr : 1;
    std::uint32_t eff : 1;
    std::uint8_t can_dlc;
    std::uint8_t pad;
    std::uint8_t res0;
    std::uint8_t res1;
    std::uint8_t data[8];
};

/// CAN FD frame: `len` is the byte count (a CAN FD length), `flags` CANFD_BRS/CANFD_ESI.
struct canfd_frame {
    std::uint32_t can_id : 29;
    std::uint32_t err : 1;
    std::uint32_t rtr : 1;
    std::uint32_t eff : 1;
    std::uint8_t len;
    std::uint8_t flags;
    std::uint8_t res0;
    std::uint8_t res1;
    std::uint8_t data[64];
};

struct ZCAN_CHANNEL_INIT_CONFIG {
    std::uint32_t can_type;  // TYPE_CAN or TYPE_CANFD
    union {
        struct {
            std::uint32_t acc_code;
            std::uint32_t acc_mask;
            std::uint32_t reserved;
            std::uint8_t filter;
            std::uint8_t timing0;
            std::uint8_t timing1;
            std::uint8_t mode;
        } can;
        struct {
            std::uint32_t acc_code;
            std::uint32_t acc_mask;
            std::uint32_t abit_timing;
            std::uint32_t dbit_timing;
            std::uint32_t brp;
            std::uint8_t filter;
            std::uint8_t mode;
            std::uint16_t pad;
            std::uint32_t reserved;
        } canfd;
    } config;
};

struct ZCAN_Transmit_Data {
    can_frame frame;
    std::uint32_t transmit_type;
};

struct ZCAN_TransmitFD_Data {
    canfd_frame frame;
    std::uint32_t transmit_type;
};

struct ZCAN_Receive_Data {
    can_frame frame;
    std::uint64_t timestamp;
};

struct ZCAN_ReceiveFD_Data {
    canfd_frame frame;
    std::uint64_t timestamp;
};

// ---- function signatures (looked up by these names) ----------------------------------

using VCI_OpenDevice_t = std::int32_t(std::uint32_t dev_type, std::uint32_t dev_idx, std::uint32_t reserved);
using VCI_InitCAN_t = std::int32_t(std::uint32_t, std::uint32_t, std::uint32_t channel, VCI_INIT_CONFIG* config);
using VCI_StartCAN_t = std::int32_t(std::uint32_t, std::uint32_t, std::uint32_t channel);
using VCI_Transmit_t = std::int32_t(std::uint32_t, std::uint32_t, std::uint32_t, VCI_CAN_OBJ* frames, std::uint32_t count);
using VCI_GetReceiveNum_t = std::int32_t(std::uint32_t, std::uint32_t, std::uint32_t channel);
using VCI_Receive_t = std::int32_t(std::uint32_t, std::uint32_t, std::uint32_t, VCI_CAN_OBJ* frames, std::uint32_t size,
                                   std::int32_t wait_ms);
using VCI_ResetCAN_t = std::int32_t(std::uint32_t, std::uint32_t, std::uint32_t channel);
using VCI_CloseDevice_t = std::int32_t(std::uint32_t, std::uint32_t);

using ZCAN_OpenDevice_t = DEVICE_HANDLE HAND_ZCAN_CALL(std::uint32_t dev_type, std::uint32_t dev_idx, std::uint32_t reserved);
using ZCAN_InitCAN_t = CHANNEL_HANDLE HAND_ZCAN_CALL(DEVICE_HANDLE, unsigned long channel, ZCAN_CHANNEL_INIT_CONFIG*);
using ZCAN_StartCAN_t = std::uint32_t HAND_ZCAN_CALL(CHANNEL_HANDLE);
using ZCAN_Transmit_t = std::uint32_t HAND_ZCAN_CALL(CHANNEL_HANDLE, ZCAN_Transmit_Data*, unsigned long count);
using ZCAN_GetReceiveNum_t = unsigned long HAND_ZCAN_CALL(CHANNEL_HANDLE, unsigned long type);
using ZCAN_Receive_t = unsigned long HAND_ZCAN_CALL(CHANNEL_HANDLE, ZCAN_Receive_Data*, unsigned long size, long wait_ms);
using ZCAN_ResetCAN_t = std::uint32_t HAND_ZCAN_CALL(CHANNEL_HANDLE);
using ZCAN_CloseDevice_t = std::uint32_t HAND_ZCAN_CALL(DEVICE_HANDLE);

using ZCAN_SetAbitBaud_t = std::uint32_t HAND_ZCAN_CALL(DEVICE_HANDLE, unsigned long channel, unsigned long bitrate);
using ZCAN_SetDbitBaud_t = std::uint32_t HAND_ZCAN_CALL(DEVICE_HANDLE, unsigned long channel, unsigned long bitrate);
using ZCAN_SetCANFDStandard_t = std::uint32_t HAND_ZCAN_CALL(DEVICE_HANDLE, unsigned long channel, unsigned long standard);
using ZCAN_TransmitFD_t = std::uint32_t HAND_ZCAN_CALL(CHANNEL_HANDLE, ZCAN_TransmitFD_Data*, unsigned long count);
using ZCAN_ReceiveFD_t = unsigned long HAND_ZCAN_CALL(CHANNEL_HANDLE, ZCAN_ReceiveFD_Data*, unsigned long size, long wait_ms);
using ZCAN_ClearFilter_t = std::uint32_t HAND_ZCAN_CALL(CHANNEL_HANDLE);
using ZCAN_AckFilter_t = std::uint32_t HAND_ZCAN_CALL(CHANNEL_HANDLE);
using ZCAN_SetFilterMode_t = std::uint32_t HAND_ZCAN_CALL(CHANNEL_HANDLE, unsigned long mode);
using ZCAN_SetFilterStartID_t = std::uint32_t HAND_ZCAN_CALL(CHANNEL_HANDLE, unsigned long id);
using ZCAN_SetFilterEndID_t = std::uint32_t HAND_ZCAN_CALL(CHANNEL_HANDLE, unsigned long id);

using ZCAN_SetValue_t = std::uint32_t HAND_ZCAN_CALL(DEVICE_HANDLE, const char* path, const void* value);

}  // namespace hand::can_utils::utils
