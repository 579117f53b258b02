// DLPack export (__dlpack__, __dlpack_device__) and import (_from_dlpack).
#include "python/dlpack.h"

#include <nanobind/stl/pair.h>

#include <string>
#include <vector>

#include "python/args.h"
#include "python/interop.h"

namespace tv::py {

using namespace tv::dlpack;

namespace {

// The Python error is set first because python_error picks up the pending one when constructed;
// this way the caller sees a real BufferError.
[[noreturn]] void buffer_error(const std::string& msg) {
    PyErr_SetString(PyExc_BufferError, msg.c_str());
    throw nb::python_error();
}

// `bits` counts the whole element, so Complex64, a pair of 32-bit floats, is 64. One lane means a
// plain scalar.
DLDataType dl_dtype(DType d) {
    switch (d) {
        case DType::Bool: return {kDLBool, 8, 1};
        case DType::UInt8: return {kDLUInt, 8, 1};
        case DType::Int8: return {kDLInt, 8, 1};
        case DType::Int16: return {kDLInt, 16, 1};
        case DType::Int32: return {kDLInt, 32, 1};
        case DType::Int64: return {kDLInt, 64, 1};
        case DType::Float32: return {kDLFloat, 32, 1};
        case DType::Float64: return {kDLFloat, 64, 1};
        case DType::Complex64: return {kDLComplex, 64, 1};
        case DType::Complex128: return {kDLComplex, 128, 1};
        case DType::BFloat16: return {kDLBfloat, 16, 1};
    }
    throw TypeError("DLPack: unknown dtype");
}

// Inverse of dl_dtype: only exact pairs of code and width match. Anything else, such as a 16-bit
// kDLFloat or more than one lane, falls out of the switches to the throw at the end.
DType from_dl_dtype(DLDataType t) {
    if (t.lanes == 1) {
        switch (t.code) {
            case kDLBool: if (t.bits == 8) return DType::Bool; break;
            case kDLUInt: if (t.bits == 8) return DType::UInt8; break;
            case kDLInt:
                switch (t.bits) {
                    case 8: return DType::Int8;
                    case 16: return DType::Int16;
                    case 32: return DType::Int32;
                    case 64: return DType::Int64;
                }
                break;
            case kDLFloat:
                if (t.bits == 32) return DType::Float32;
                if (t.bits == 64) return DType::Float64;
                break;
            case kDLComplex:
                if (t.bits == 64) return DType::Complex64;
                if (t.bits == 128) return DType::Complex128;
                break;
            case kDLBfloat: if (t.bits == 16) return DType::BFloat16; break;
        }
    }
    throw TypeError("DLPack: unsupported data type (code " + std::to_string(t.code) + ", " + std::to_string(t.bits) +
                    " bits, " + std::to_string(t.lanes) + " lanes)");
}

// ---- export --------------------------------------------------------------------

// What a capsule owns: the DLPack struct, the arrays it points to and a
// reference to the tensor's storage.
template <class Managed>
struct Export {
    // Consumers hold a pointer to this member, so the Export has to stay at one address until the
    // deleter runs.
    Managed managed{};
    // Keeps the memory alive after the Python tensor is gone.
    std::shared_ptr<Storage> storage;
    // Own copies, because the DLTensor points into these buffers for as long as the consumer keeps
    // it.
    std::vector<int64_t> shape, strides;

    // `m` lies inside the Export and was not allocated by itself, so the enclosing object is
    // deleted through manager_ctx; that also drops the storage reference.
    static void deleter(Managed* m) { delete static_cast<Export*>(m->manager_ctx); }
};

// Fills the fields that the legacy and versioned structs share. The caller owns the result until a
// capsule takes it and releases it through its deleter, not with delete.
template <class Managed>
Managed* make_export(const Tensor& t) {
    auto* ctx = new Export<Managed>();
    ctx->storage = t->storage;
    ctx->shape.assign(t.shape().begin(), t.shape().end());
    ctx->strides.assign(t.strides().begin(), t.strides().end());
    ctx->shape.reserve(1);  // a 0-d tensor still gets valid (unused) pointers
    ctx->strides.reserve(1);
    DLTensor& dl = ctx->managed.dl_tensor;
    dl.data = t.data();
    dl.device = {kDLCPU, 0};
    dl.ndim = int32_t(t.dim());
    dl.dtype = dl_dtype(t.dtype());
    // Taken after the last assign and reserve, since either may move the buffer.
    dl.shape = ctx->shape.data();
    dl.strides = ctx->strides.data();
    // `data` already points at element 0, so no further offset is needed.
    dl.byte_offset = 0;
    ctx->managed.manager_ctx = ctx;
    ctx->managed.deleter = &Export<Managed>::deleter;
    return &ctx->managed;
}

// A capsule not consumed (still under its original name) frees its tensor.
template <class Managed>
void capsule_destructor(PyObject* cap, const char* name) {
    if (!PyCapsule_IsValid(cap, name)) return;  // renamed "used_...": the consumer owns it
    PyObject *type, *value, *tb;
    // A capsule can be destroyed while an exception is pending. The error is set aside so that the
    // deleter neither sees nor replaces it.
    PyErr_Fetch(&type, &value, &tb);
    auto* m = static_cast<Managed*>(PyCapsule_GetPointer(cap, name));
    if (m && m->deleter) m->deleter(m);
    PyErr_Restore(type, value, tb);
}

// A pair of ints, or a TypeError naming the argument.
std::pair<int, int> int_pair(nb::handle h, const char* what) {
    std::pair<int, int> out;
    // try_cast returns false where a plain cast would throw, which lets the message name the
    // argument.
    if (!nb::try_cast(h, out))
        throw TypeError(std::string("__dlpack__: ") + what + " must be None or a pair of ints, got " +
                        nb::type_name(h.type()).c_str());
    return out;
}

// A stride of 0, as in a broadcast view, does not count and is exported as it is.
bool has_negative_stride(const Tensor& t) {
    for (int64_t s : t.strides())
        if (s < 0) return true;
    return false;
}

// Arguments are checked first, then the need for a copy is settled, and only then is a capsule
// built, so a refused request allocates no export.
nb::object dlpack_method(const Tensor& self, nb::handle stream, nb::handle max_version, nb::handle dl_device,
                         nb::handle copy) {
    if (!stream.is_none() && !PyLong_Check(stream.ptr()))
        throw TypeError("__dlpack__: stream must be None or an int");  // no stream to synchronise on the CPU
    if (!copy.is_none() && !PyBool_Check(copy.ptr()))
        throw TypeError(std::string("__dlpack__: copy must be None or a bool, got ") + nb::type_name(copy.type()).c_str());
    // Only the major number decides: (1, 0) gives a versioned capsule, while (0, 8) or None gives
    // a legacy one.
    const bool versioned = !max_version.is_none() && int_pair(max_version, "max_version").first >= 1;
    if (!dl_device.is_none()) {
        auto dev = int_pair(dl_device, "dl_device");
        if (dev.first != kDLCPU || dev.second != 0)
            buffer_error("__dlpack__: cannot export to device (" + std::to_string(dev.first) + ", " +
                         std::to_string(dev.second) + "): the tensor is on the CPU (1, 0)");
    }
    // With copy = None both flags are false, and a copy is made only if the tensor cannot be
    // described as it stands.
    const bool must_copy = copy.ptr() == Py_True;
    const bool no_copy = copy.ptr() == Py_False;
    // DLPack has no field for a pending conjugation, so exporting the memory as is would hand over
    // unconjugated values.
    if (self.is_conj() && no_copy)
        buffer_error("__dlpack__: a lazily conjugated tensor cannot be exported without a copy: "
                     "call resolve_conj() first");
    // DLPack allows negative strides, but consumers do not all read them
    // (some abort on them): such a view leaves as a contiguous copy.
    const bool reversed = has_negative_stride(self);
    if (reversed && no_copy)
        buffer_error("__dlpack__: a view with a negative stride cannot be exported without a copy: "
                     "call contiguous() first");
    const bool copied = must_copy || self.is_conj() || reversed;
    // `t` may be a temporary copy; the storage reference taken in make_export keeps its memory
    // alive after this function returns.
    const Tensor t = copied ? clone_contiguous(self) : self;

    PyObject* cap;
    if (versioned) {
        auto* m = make_export<DLManagedTensorVersioned>(t);
        // The legacy struct has neither version nor flags, so make_export leaves them to this
        // branch.
        m->version = {kMajorVersion, kMinorVersion};
        m->flags = copied ? kFlagIsCopied : 0;
        // PyCapsule_New keeps the name pointer without copying the text, so it has to be a string
        // literal. The lambda captures nothing and can therefore serve as the C destructor.
        cap = PyCapsule_New(m, "dltensor_versioned", [](PyObject* c) {
            capsule_destructor<DLManagedTensorVersioned>(c, "dltensor_versioned");
        });
        // Without a capsule nothing else owns the export, so it is released here; the Python error
        // is thrown below, for both branches.
        if (!cap) m->deleter(m);
    } else {
        auto* m = make_export<DLManagedTensor>(t);
        cap = PyCapsule_New(m, "dltensor", [](PyObject* c) { capsule_destructor<DLManagedTensor>(c, "dltensor"); });
        if (!cap) m->deleter(m);
    }
    if (!cap) throw nb::python_error();
    return nb::steal(cap);
}

// ---- import --------------------------------------------------------------------

// A tensor viewing the memory of a DLPack tensor; `owner` releases it.
Tensor view_of(const DLTensor& dl, std::shared_ptr<void> owner) {
    if (dl.device.device_type != kDLCPU)
        throw Error("DLPack: cannot import a tensor on device type " + std::to_string(dl.device.device_type) +
                    ": this build of the core runs on the CPU only");
    const DType dtype = from_dl_dtype(dl.dtype);
    if (dl.ndim < 0) throw ValueError("DLPack: negative ndim");
    Shape shape(dl.shape, dl.shape + dl.ndim);
    // Null strides mean a row-major contiguous layout. DLPack counts strides in elements, not
    // bytes.
    Shape strides = dl.strides ? Shape(dl.strides, dl.strides + dl.ndim) : contiguous_strides(shape);
    const int64_t numel = shape_numel(shape);
    char* first = static_cast<char*>(dl.data) + dl.byte_offset;
    const size_t item = itemsize(dtype);
    // A complex number needs only the alignment of one component: Complex64 takes 8 bytes but
    // aligns to 4.
    const size_t align = is_complex(dtype) ? item / 2 : item;
    // Empty tensors are exempt, as their data pointer is never read and may be null.
    if (numel > 0 && reinterpret_cast<uintptr_t>(first) % align != 0)
        throw ValueError("DLPack: the data is not aligned to its element type");

    // The storage spans every element; with negative strides it starts
    // before element 0.
    int64_t lo = 0, hi = 0;
    // Shape [3, 2] with strides [-2, 1] gives reaches -4 and 1, so lo = -4, hi = 1 and the span is
    // 6 elements. For Float32 the storage starts 16 bytes before element 0 and holds 24 bytes. The
    // numel test keeps a zero-length axis from giving a reach of -stride.
    for (size_t d = 0; d < shape.size() && numel > 0; ++d) {
        const int64_t reach = (shape[d] - 1) * strides[d];
        (reach < 0 ? lo : hi) += reach;
    }
    auto st = std::make_shared<Storage>();
    st->owner = std::move(owner);
    st->data = first + lo * int64_t(item);
    st->nbytes = numel > 0 ? size_t(hi - lo + 1) * item : 0;
    auto impl = std::make_shared<TensorImpl>();
    impl->storage = std::move(st);
    impl->shape = std::move(shape);
    impl->strides = std::move(strides);
    // Counted in elements from the start of the storage, which leads back to element 0 (4 in the
    // example above).
    impl->offset = -lo;
    impl->numel = numel;
    impl->dtype = dtype;
    return Tensor(std::move(impl));
}

// The capsule's name tells which struct it holds. Any object may be passed: one that is no capsule
// fails both name checks and ends in the TypeError.
Tensor from_capsule(nb::handle cap) {
    PyObject* c = cap.ptr();
    if (PyCapsule_IsValid(c, "dltensor_versioned")) {
        auto* m = static_cast<DLManagedTensorVersioned*>(PyCapsule_GetPointer(c, "dltensor_versioned"));
        // Tested before the tensor fields are read, because another major version may lay out the
        // struct differently.
        if (m->version.major != kMajorVersion)
            buffer_error("DLPack: unsupported version " + std::to_string(m->version.major) + "." +
                         std::to_string(m->version.minor));
        // The view has no owner yet. If view_of throws, the capsule keeps its name and its own
        // destructor still frees the producer's memory.
        Tensor v = view_of(m->dl_tensor, nullptr);  // validates before the capsule is consumed
        // Renaming turns the capsule's destructor into a no-op, so from here the owner set next is
        // responsible for the release.
        PyCapsule_SetName(c, "used_dltensor_versioned");
        // Runs the producer's deleter once the last tensor sharing this storage is gone. A null
        // deleter means there is nothing to release.
        v->storage->owner = std::shared_ptr<void>(m, [](void* p) {
            auto* mt = static_cast<DLManagedTensorVersioned*>(p);
            if (mt->deleter) mt->deleter(mt);
        });
        // Read-only memory must not become a writable tensor: copy it.
        return (m->flags & kFlagReadOnly) ? clone_contiguous(v) : v;
    }
    // The legacy struct carries no flags, so it cannot mark memory as read-only and the view is
    // returned without a copy.
    if (PyCapsule_IsValid(c, "dltensor")) {
        auto* m = static_cast<DLManagedTensor*>(PyCapsule_GetPointer(c, "dltensor"));
        Tensor v = view_of(m->dl_tensor, nullptr);
        PyCapsule_SetName(c, "used_dltensor");
        v->storage->owner = std::shared_ptr<void>(m, [](void* p) {
            auto* mt = static_cast<DLManagedTensor*>(p);
            if (mt->deleter) mt->deleter(mt);
        });
        return v;
    }
    // Reached, for example, when one capsule is imported twice: it is now called "used_dltensor"
    // and matches neither name above.
    if (PyCapsule_CheckExact(c))
        throw ValueError("_from_dlpack: the capsule is not an unused DLPack tensor (already consumed?)");
    throw TypeError("_from_dlpack: expected an object with __dlpack__ or a DLPack capsule, got " +
                    std::string(nb::type_name(cap.type()).c_str()));
}

Tensor from_dlpack(nb::handle obj) {
    if (PyCapsule_CheckExact(obj.ptr())) return from_capsule(obj);
    if (!nb::hasattr(obj, "__dlpack__")) return from_capsule(obj);  // raises TypeError
    // The device is asked for first, so a producer on another device is turned away before it
    // builds an export.
    if (nb::hasattr(obj, "__dlpack_device__")) {
        auto dev = nb::cast<std::pair<int, int>>(obj.attr("__dlpack_device__")());
        if (dev.first != kDLCPU)
            throw Error("_from_dlpack: cannot import a tensor on device type " + std::to_string(dev.first) +
                        ": this build of the core runs on the CPU only");
    }
    nb::object cap;
    try {
        cap = obj.attr("__dlpack__")(nb::arg("max_version") = nb::make_tuple(kMajorVersion, kMinorVersion));
    } catch (nb::python_error& e) {
        // A TypeError is taken to mean that the producer does not know max_version, and the call
        // is repeated without it. Other errors pass through.
        if (!e.matches(PyExc_TypeError)) throw;
        cap = obj.attr("__dlpack__")();  // a producer from before versioned capsules
    }
    return from_capsule(cap);
}

}  // namespace

// Gives other units access to the capsule import. It skips the __dlpack__ protocol, so the
// argument has to be the capsule itself.
Tensor tensor_from_capsule(nb::handle capsule) { return from_capsule(capsule); }

void bind_dlpack(nb::module_& m, TensorClass& cls) {
    cls.def("__dlpack__", &dlpack_method, nb::arg("stream") = nb::none(), nb::arg("max_version") = nb::none(),
            nb::arg("dl_device") = nb::none(), nb::arg("copy") = nb::none(),
            "DLPack capsule over the tensor's memory: versioned when max_version >= (1, 0), legacy otherwise.");
    cls.def("__dlpack_device__", [](const Tensor&) { return nb::make_tuple(int(kDLCPU), 0); });
    m.def("_from_dlpack", &from_dlpack, nb::arg("obj"),
          "Tensor viewing the memory of a DLPack producer or capsule (read-only memory is copied).");
    m.def(
        "_deviceToDLDevice",
        [](int device) {
            // An invalid code is rejected by check_device; every accepted one maps to the same CPU
            // pair.
            check_device(device);
            return nb::make_tuple(int(kDLCPU), 0);
        },
        nb::arg("device"), "(device_type, device_id) of a device code in the DLPack enumeration.");
    // The return type is spelled out because a body that only throws would be deduced as void.
    m.def(
        "_get_current_cuda_stream", [](int) -> nb::object { throw Error("no CUDA stream: this build of the core runs on the CPU only"); },
        nb::arg("device_id"));
}

}  // namespace tv::py
