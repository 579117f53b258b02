// The DLPack exchange structures (ABI version 1.x; the unversioned
// DLManagedTensor is the layout of versions before 1.0). These are plain C
// layouts shared by every producer and consumer: field order and types must
// not change.
#pragma once

#include <cstdint>

namespace tv::dlpack {

constexpr uint32_t kMajorVersion = 1;
constexpr uint32_t kMinorVersion = 0;

// Device types (DLDeviceType). Only the CPU is used here.
enum DeviceType : int32_t {
    kDLCPU = 1,
    kDLCUDA = 2,
    kDLCUDAHost = 3,
};

// Type codes (DLDataTypeCode).
enum TypeCode : uint8_t {
    kDLInt = 0,
    kDLUInt = 1,
    kDLFloat = 2,
    kDLOpaqueHandle = 3,
    kDLBfloat = 4,
    kDLComplex = 5,
    kDLBool = 6,
};

// Bits of DLManagedTensorVersioned::flags.
constexpr uint64_t kFlagReadOnly = 1ull << 0;
constexpr uint64_t kFlagIsCopied = 1ull << 1;

struct DLPackVersion {
    uint32_t major;
    uint32_t minor;
};

struct DLDevice {
    int32_t device_type;  // a DeviceType
    int32_t device_id;
};

struct DLDataType {
    uint8_t code;  // a TypeCode
    uint8_t bits;
    uint16_t lanes;
};

struct DLTensor {
    void* data;
    DLDevice device;
    int32_t ndim;
    DLDataType dtype;
    int64_t* shape;
    int64_t* strides;  // in elements; null means compact row-major
    uint64_t byte_offset;
};

// Capsule name "dltensor" (renamed "used_dltensor" by the consumer).
struct DLManagedTensor {
    DLTensor dl_tensor;
    void* manager_ctx;
    void (*deleter)(DLManagedTensor* self);
};

// Capsule name "dltensor_versioned" (renamed "used_dltensor_versioned").
struct DLManagedTensorVersioned {
    DLPackVersion version;
    void* manager_ctx;
    void (*deleter)(DLManagedTensorVersioned* self);
    uint64_t flags;
    DLTensor dl_tensor;
};

}  // namespace tv::dlpack
