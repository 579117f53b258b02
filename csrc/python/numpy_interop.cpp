/*
 * Moves data between Python objects and tensors through the buffer protocol, and pickles tensors.
 * On the way in, tensor_from_data tries a shortcut for one-number lists, refuses element kinds the
 * core lacks, and has numpy convert what exports no buffer; tensor_from_buffer then copies the
 * elements into a new tensor, so an imported tensor never shares the source's memory. On the way
 * out, array_method wraps the tensor's storage in a HostBuffer that numpy reads as a buffer, so
 * the array can share memory with the tensor. The bind function registers HostBuffer, which that
 * export depends on.
 */
#include <bit>
#include <cstring>
#include <string>

#include "core/iterator.h"
#include "python/args.h"
#include "python/interop.h"

namespace tv::py {

namespace {

// ---- import --------------------------------------------------------------------

// numpy functions, looked up once (and never released: see args.cpp).
nb::handle np_asarray() {
    // numpy is imported at the first call, not when the module loads. If the import throws, the
    // static stays uninitialized and the next call tries again.
    static PyObject* f = nb::object(nb::module_::import_("numpy").attr("asarray")).release().ptr();
    return f;
}
nb::handle np_dtype() {
    static PyObject* f = nb::object(nb::module_::import_("numpy").attr("dtype")).release().ptr();
    return f;
}
nb::handle np_array_types() {
    // ndarray covers arrays and generic covers numpy's scalars, such as np.float32(1), so one
    // isinstance test catches both.
    static PyObject* t = [] {
        nb::module_ np = nb::module_::import_("numpy");
        return nb::make_tuple(np.attr("ndarray"), np.attr("generic")).release().ptr();
    }();
    return t;
}

// The element type a buffer format describes, its byte order and whether it
// is one of the core's types at all.
struct BufferType {
    DType dtype = DType::Float32;
    bool swapped = false;  // stored in the non-native byte order
};

[[noreturn]] void unsupported_format(nb::handle obj, const char* format) {
    // A null format means unsigned bytes in the buffer protocol, hence "B". An object with a dtype
    // is reported by that name instead, which reads better than a format code.
    std::string what = format ? format : "B";
    if (PyObject_HasAttrString(obj.ptr(), "dtype")) {
        nb::object dt = obj.attr("dtype");
        what = nb::str(nb::handle(dt)).c_str();  // str(handle) converts; str(object) would only cast
    }
    throw TypeError("unsupported element type '" + what +
                    "': a tensor holds bool, uint8, int8, int16, int32, int64, float32, float64, complex64 "
                    "or complex128 data");
}

// Text and numpy data of a kind the core has no type for (datetime,
// timedelta, object, structured, bytes, str) are refused before any buffer is
// read: some export none, others one that would be misread as numbers.
void check_element_kind(nb::handle obj) {
    // bytes export a valid buffer of unsigned bytes, so without this test b"12" would become the
    // numbers 49 and 50.
    if (PyUnicode_Check(obj.ptr()) || PyBytes_Check(obj.ptr()))
        throw TypeError("unsupported element type '" + py_type_name(obj) +
                        "': a tensor holds numbers, not text");
    const int is_numpy = PyObject_IsInstance(obj.ptr(), np_array_types().ptr());
    if (is_numpy < 0) throw nb::python_error();
    if (!is_numpy) return;
    nb::object dt = obj.attr("dtype");
    nb::object kind = dt.attr("kind");
    const char* k = PyUnicode_Check(kind.ptr()) ? PyUnicode_AsUTF8(kind.ptr()) : nullptr;
    if (!k) throw nb::python_error();
    // The test for an empty kind is needed because strchr also finds the terminating zero, so a
    // zero character would count as a match.
    if (k[0] == 0 || !std::strchr("biufc", k[0])) unsupported_format(obj, nullptr);
}

// Reads an optional byte order mark, an optional Z for complex, and exactly one type letter;
// anything longer, such as a structured format, is refused. The letter gives only the family and
// itemsize picks the width, since a letter like 'l' is 4 or 8 bytes depending on the platform. For
// example, ">i" with itemsize 4 gives Int32, swapped on a little-endian machine.
BufferType parse_format(nb::handle obj, const char* format, Py_ssize_t itemsize) {
    const char* f = format ? format : "B";
    BufferType bt;
    constexpr bool little = std::endian::native == std::endian::little;
    switch (*f) {
        case '@': case '=': ++f; break;
        case '<': bt.swapped = !little; ++f; break;
        case '>': case '!': bt.swapped = little; ++f; break;
        default: break;
    }
    const bool cplx = *f == 'Z';
    if (cplx) ++f;
    const char c = *f;
    // Must come before the strchr tests below, which would find a zero character in any string.
    if (c == 0 || f[1] != 0) unsupported_format(obj, format);
    const auto pick = [&](std::initializer_list<std::pair<Py_ssize_t, DType>> options) {
        for (auto [size, d] : options)
            if (size == itemsize) {
                bt.dtype = d;
                return;
            }
        unsupported_format(obj, format);
    };
    if (cplx) {
        if (c != 'f' && c != 'd') unsupported_format(obj, format);
        // itemsize covers both halves, so "Zf" comes with 8 and "Zd" with 16.
        pick({{8, DType::Complex64}, {16, DType::Complex128}});
    } else if (c == '?') {
        pick({{1, DType::Bool}});
    } else if (std::strchr("bhilqn", c)) {
        pick({{1, DType::Int8}, {2, DType::Int16}, {4, DType::Int32}, {8, DType::Int64}});
    } else if (std::strchr("BHILQN", c)) {
        pick({{1, DType::UInt8}});
    } else if (c == 'f' || c == 'd') {
        pick({{4, DType::Float32}, {8, DType::Float64}});
    } else {
        unsupported_format(obj, format);
    }
    // A single byte has no order, so ">b" needs no swap and can still take the direct path in
    // tensor_from_buffer.
    if (itemsize == 1) bt.swapped = false;
    return bt;
}

// Reverses the bytes of every scalar (each half of a complex) of t in place.
void byteswap_(const Tensor& t) {
    // A complex is swapped as two scalars, so its halves keep their places: 3 complex64 elements
    // make n = 6 scalars of width 4. The loop walks memory straight from data(), so t must be
    // contiguous.
    const size_t width = is_complex(t.dtype()) ? t.itemsize() / 2 : t.itemsize();
    const int64_t n = t.numel() * int64_t(t.itemsize() / width);
    char* p = t.data();
    parallel_for(0, n, kGrainSize, [&](int64_t b, int64_t e) {
        for (int64_t i = b; i < e; ++i) std::reverse(p + i * int64_t(width), p + (i + 1) * int64_t(width));
    });
}

// A tensor viewing memory the caller keeps alive.
Tensor borrowed_view(char* data, size_t nbytes, Shape shape, Shape strides, DType dtype) {
    // `data` is the address of the first element and `strides` count elements, not bytes.
    // tensor_from_buffer uses such views only as the source of a copy, while its BufferGuard still
    // holds the buffer.
    auto st = std::make_shared<Storage>();
    st->data = data;
    st->nbytes = nbytes;
    auto impl = std::make_shared<TensorImpl>();
    impl->storage = std::move(st);
    impl->numel = shape_numel(shape);
    impl->shape = std::move(shape);
    impl->strides = std::move(strides);
    impl->dtype = dtype;
    return Tensor(std::move(impl));
}

// Releases the buffer on every way out, a throw from parse_format included. The view starts
// zeroed, so when no buffer was obtained `obj` is null and nothing is released.
struct BufferGuard {
    Py_buffer view{};
    ~BufferGuard() {
        if (view.obj) PyBuffer_Release(&view);
    }
};

Tensor tensor_from_buffer(nb::handle obj, std::optional<DType> dtype, int device) {
    BufferGuard g;
    // Asks for strides and format but not for write access, so read-only buffers are accepted too.
    if (PyObject_GetBuffer(obj.ptr(), &g.view, PyBUF_RECORDS_RO) != 0) throw nb::python_error();
    const Py_buffer& v = g.view;
    const BufferType bt = parse_format(obj, v.format, v.itemsize);
    const DType target = dtype.value_or(bt.dtype);
    Shape shape(v.shape, v.shape + v.ndim);
    Tensor out = empty(shape, target, device);
    if (out.numel() == 0) return out;

    // The alignment needed is that of one scalar: 4 for complex64, whose itemsize is 8.
    // parse_format has accepted only nonzero item sizes, so the divisions here and below are
    // defined.
    const size_t align = size_t(is_complex(bt.dtype) ? v.itemsize / 2 : v.itemsize);
    bool typed = !bt.swapped && reinterpret_cast<uintptr_t>(v.buf) % align == 0;
    Shape strides(size_t(v.ndim));
    for (int d = 0; d < v.ndim; ++d) {
        // A tensor's strides count whole elements, so a byte stride that is no multiple of
        // itemsize cannot be expressed: float64 values 12 bytes apart leave 12 % 8 = 4 and go the
        // raw byte way. Negative strides pass, -8 becoming -1.
        typed = typed && v.strides[d] % v.itemsize == 0;
        strides[size_t(d)] = v.strides[d] / v.itemsize;
    }
    if (bt.dtype == DType::Bool) {
        // A bool buffer may hold any nonzero byte for True (Pillow's mode-"1"
        // images hold 255): its bytes are read as uint8 and made 0/1 first, so
        // True is worth 1 in every later sum, comparison and conversion.
        Tensor flags = target == DType::Bool ? out : empty(shape, DType::Bool, device);
        // Copying from UInt8 to Bool is a conversion, not a byte copy, which is what turns 255
        // into 1. With another target, `flags` is a temporary converted in a second copy.
        copy_into(flags, borrowed_view(static_cast<char*>(v.buf), size_t(v.len), shape, strides, DType::UInt8));
        if (flags.impl != out.impl) copy_into(out, flags);
        return out;
    }
    if (typed) {  // one multithreaded pass: gather and convert
        copy_into(out, borrowed_view(static_cast<char*>(v.buf), size_t(v.len), shape, strides, bt.dtype));
        return out;
    }
    // Misaligned or byte-swapped: gather the raw bytes (a uint8 view with the
    // element bytes as last axis), fix the byte order, then convert.
    Shape byte_shape = shape, byte_strides(v.strides, v.strides + v.ndim);
    // An int32 buffer of shape [3] and byte stride 6 is read as bytes of shape [3, 4] with strides
    // [6, 1] and written with strides [4, 1], which needs no alignment of the source.
    byte_shape.push_back(v.itemsize);
    byte_strides.push_back(1);
    Tensor raw = target == bt.dtype ? out : empty(shape, bt.dtype, device);
    Tensor raw_bytes = raw.view_with(byte_shape, contiguous_strides(byte_shape), 0);
    // Relabels only this view; `raw` keeps its own element type, which the byte swap and the final
    // conversion rely on.
    raw_bytes->dtype = DType::UInt8;
    copy_into(raw_bytes, borrowed_view(static_cast<char*>(v.buf), size_t(v.len), byte_shape, byte_strides,
                                       DType::UInt8));
    // The swap has to come before the conversion, which reads the values in native order.
    if (bt.swapped) byteswap_(raw);
    if (raw.impl != out.impl) copy_into(out, raw);
    return out;
}

// `[x]` with a Python number x: the most common small input, built directly.
bool one_number_list(nb::handle data, std::optional<DType> dtype, int device, Tensor& out) {
    if (!PyList_CheckExact(data.ptr()) || PyList_GET_SIZE(data.ptr()) != 1) return false;
    PyObject* x = PyList_GET_ITEM(data.ptr(), 0);
    // The exact checks leave subclasses, such as np.float64, to the general path, where their own
    // dtype is seen.
    if (!PyBool_Check(x) && !PyLong_CheckExact(x) && !PyFloat_CheckExact(x) && !PyComplex_CheckExact(x)) return false;
    const FillValue v = number_arg(x);
    // Indexed by ScalarKind, so its order must follow the enum's: Bool, Int, Float, Complex.
    // Without a dtype, [3] gives an Int64 tensor and [3.0] a Float64 one.
    static constexpr DType natural[] = {DType::Bool, DType::Int64, DType::Float64, DType::Complex128};
    out = empty({1}, dtype.value_or(natural[int(v.kind)]), device);
    dispatch<dtypes::All>(out.dtype(), "Tensor", [&](auto tag) {
        using T = typename decltype(tag)::type;
        T* p = out.data_as<T>();
        switch (v.kind) {  // numpy's conversion from the natural type (integers wrap)
            case ScalarKind::Bool: *p = convert<T>(v.i != 0); break;
            case ScalarKind::Int: *p = convert<T>(v.i); break;
            case ScalarKind::Float: *p = convert<T>(v.c.real()); break;
            case ScalarKind::Complex: *p = convert<T>(v.c); break;
        }
    });
    return true;
}

// ---- export --------------------------------------------------------------------

// Host memory exposed through the buffer protocol. It owns a reference to
// the storage, so an array made from it stays valid whatever later happens
// to the tensor it came from.
struct HostBuffer {
    std::shared_ptr<Storage> storage;
    char* data = nullptr;
    Py_ssize_t len = 0;
    Py_ssize_t itemsize = 0;
    std::vector<Py_ssize_t> shape, strides;  // strides in bytes
    const char* format = "B";
    bool c_contiguous = true;
    bool f_contiguous = true;
};

const char* buffer_format(DType d) {
    switch (d) {
        case DType::Bool: return "?";
        case DType::UInt8: return "B";
        case DType::Int8: return "b";
        case DType::Int16: return "h";
        case DType::Int32: return "i";
        case DType::Int64: return sizeof(long) == 8 ? "l" : "q";
        case DType::Float32: return "f";
        case DType::Float64: return "d";
        case DType::Complex64: return "Zf";
        case DType::Complex128: return "Zd";
        case DType::BFloat16: break;
    }
    throw TypeError("a bfloat16 tensor cannot be exported to numpy, which has no bfloat16 type: "
                    "convert it first, e.g. toDtype(QTensorDtype.float32)");
}

// Walks the axes from the fastest varying one, expecting each stride to be the product of the
// sizes passed so far. Shape [2, 3] with 4-byte items and strides [12, 4] matches C order (4, then
// 12) but not Fortran order, where axis 0 would need 4. The stride of an axis of size 1 is
// ignored, and an empty array matches both orders.
bool strides_match(const std::vector<Py_ssize_t>& shape, const std::vector<Py_ssize_t>& strides, Py_ssize_t item,
                   bool fortran) {
    Py_ssize_t expected = item;
    const size_t n = shape.size();
    for (size_t k = 0; k < n; ++k) {
        const size_t d = fortran ? k : n - 1 - k;
        if (shape[d] == 0) return true;
        if (shape[d] != 1 && strides[d] != expected) return false;
        expected *= shape[d];
    }
    return true;
}

int host_buffer_get(PyObject* self, Py_buffer* view, int flags) {
    const HostBuffer& b = *nb::inst_ptr<HostBuffer>(self);
    // These flags include the bits of PyBUF_STRIDES, so the whole mask is compared: a plain
    // nonzero test would take any strided request for a contiguous one.
    const bool want_c = (flags & PyBUF_C_CONTIGUOUS) == PyBUF_C_CONTIGUOUS;
    const bool want_f = (flags & PyBUF_F_CONTIGUOUS) == PyBUF_F_CONTIGUOUS;
    const bool want_any = (flags & PyBUF_ANY_CONTIGUOUS) == PyBUF_ANY_CONTIGUOUS;
    const bool no_strides = (flags & PyBUF_STRIDES) != PyBUF_STRIDES;
    // A consumer that asks for no strides will assume C order, so it is refused unless the memory
    // really is laid out so.
    if (((want_c || no_strides) && !b.c_contiguous) || (want_f && !b.f_contiguous) ||
        (want_any && !b.c_contiguous && !b.f_contiguous)) {
        PyErr_SetString(PyExc_BufferError, "the tensor is not contiguous in the requested order");
        view->obj = nullptr;
        return -1;
    }
    view->buf = b.data;
    // This reference keeps the HostBuffer alive while the view exists, and with it the storage and
    // the shape, strides and format that the view points into.
    view->obj = Py_NewRef(self);
    view->len = b.len;
    view->itemsize = b.itemsize;
    view->readonly = 0;
    view->ndim = (flags & PyBUF_ND) == PyBUF_ND ? int(b.shape.size()) : 1;
    view->format = (flags & PyBUF_FORMAT) ? const_cast<char*>(b.format) : nullptr;
    view->shape = (flags & PyBUF_ND) == PyBUF_ND ? const_cast<Py_ssize_t*>(b.shape.data()) : nullptr;
    view->strides = no_strides ? nullptr : const_cast<Py_ssize_t*>(b.strides.data());
    view->suboffsets = nullptr;
    view->internal = nullptr;
    return 0;
}

PyType_Slot host_buffer_slots[] = {{Py_bf_getbuffer, reinterpret_cast<void*>(host_buffer_get)}, {0, nullptr}};

// A numpy array over t's memory (t must be on the host and unconjugated).
nb::object numpy_view(const Tensor& t) {
    HostBuffer b;
    b.format = buffer_format(t.dtype());
    b.storage = t->storage;
    b.data = t.data();
    b.itemsize = Py_ssize_t(t.itemsize());
    b.len = Py_ssize_t(t.numel()) * b.itemsize;
    b.shape.assign(t.shape().begin(), t.shape().end());
    // Tensor strides count elements and the buffer protocol's count bytes: a float32 tensor with
    // strides [3, 1] exports [12, 4].
    for (int64_t s : t.strides()) b.strides.push_back(Py_ssize_t(s) * b.itemsize);
    b.c_contiguous = strides_match(b.shape, b.strides, b.itemsize, false);
    b.f_contiguous = strides_match(b.shape, b.strides, b.itemsize, true);
    nb::object holder = nb::cast(std::move(b));
    // A failed call gives an invalid object with the Python error still set; the caller has to
    // check, as array_method does.
    return nb::steal(PyObject_CallOneArg(np_asarray().ptr(), holder.ptr()));
}

// `copy` has three states: None shares memory when it can, True forces a copy, and False raises an
// error where one would be needed.
nb::object array_method(const Tensor& t, nb::handle dtype, nb::handle copy) {
    buffer_format(t.dtype());  // raises for bfloat16
    const bool must_copy = !copy.is_none() && nb::cast<bool>(copy);
    const bool no_copy = !copy.is_none() && !nb::cast<bool>(copy);
    if (t.is_conj() && no_copy)
        throw ValueError("a lazily conjugated tensor has no memory holding its values: "
                         "call resolve_conj() before exporting it without a copy");
    nb::object arr = numpy_view(t.is_conj() || must_copy ? clone_contiguous(t) : t);
    if (!arr.is_valid()) throw nb::python_error();
    if (dtype.is_valid() && !dtype.is_none()) {
        nb::object want = np_dtype()(dtype);
        // An equal dtype skips astype, which would copy, so asking for the type the tensor already
        // has keeps the memory shared.
        if (!arr.attr("dtype").equal(want)) {
            if (no_copy) throw ValueError("converting to another dtype needs a copy, which copy=False forbids");
            arr = arr.attr("astype")(want);
        }
    }
    return arr;
}

// ---- pickle --------------------------------------------------------------------

nb::tuple getstate(const Tensor& t) {
    const Tensor c = contiguous(t);
    nb::object bytes = nb::steal(PyBytes_FromStringAndSize(c.data(), Py_ssize_t(c.numel()) * Py_ssize_t(c.itemsize())));
    if (!bytes.is_valid()) throw nb::python_error();
    nb::list shape;
    for (int64_t s : t.shape()) shape.append(s);
    // The dtype is stored as its enum number, so renumbering DType would change the meaning of
    // existing pickles. setstate reads these five fields by position.
    return nb::make_tuple(bytes, nb::tuple(shape), int(t.dtype()), t.device(), t.requires_grad());
}

void setstate(Tensor* self, const nb::tuple& state) {
    if (state.size() != 5) throw ValueError("invalid pickled tensor state");
    const Shape shape = shape_arg(state[1]);
    const DType dtype = dtype_arg(state[2]);
    const int device = device_arg(state[3]);
    nb::bytes data = nb::cast<nb::bytes>(state[0]);
    Tensor t = empty(shape, dtype, device);
    // Guards the memcpy below: shape [2, 3] of float32 must come with exactly 24 bytes.
    if (data.size() != size_t(t.numel()) * t.itemsize())
        throw ValueError("invalid pickled tensor state: " + std::to_string(data.size()) + " bytes for shape " +
                         shape_str(shape) + " of " + dtype_name(dtype));
    std::memcpy(t.data(), data.c_str(), data.size());
    t.set_requires_grad(nb::cast<bool>(state[4]));
    // `self` is memory in which no Tensor has been built yet, so it is constructed in place, not
    // assigned. That comes last, after every check that can throw.
    new (self) Tensor(std::move(t));
}

}  // namespace

Tensor tensor_from_data(nb::handle data, std::optional<DType> dtype, int device) {
    Tensor out;
    if (one_number_list(data, dtype, device, out)) return out;
    // Has to precede the buffer test, since bytes and some unsupported numpy data do export
    // buffers. It runs again on the result of asarray, where a list of strings shows up as a text
    // array.
    check_element_kind(data);
    if (PyObject_CheckBuffer(data.ptr())) return tensor_from_buffer(data, dtype, device);
    nb::object arr = nb::steal(PyObject_CallOneArg(np_asarray().ptr(), data.ptr()));
    if (!arr.is_valid()) throw nb::python_error();
    check_element_kind(arr);
    if (!PyObject_CheckBuffer(arr.ptr())) unsupported_format(arr, nullptr);
    return tensor_from_buffer(arr, dtype, device);
}

void bind_numpy(nb::module_& m, TensorClass& cls) {
    // Without this registration numpy_view could not turn its HostBuffer into a Python object.
    nb::class_<HostBuffer>(m, "_HostBuffer", nb::type_slots(host_buffer_slots),
                           "Host memory of a tensor, exported through the buffer protocol.");
    cls.def("__array__", &array_method, nb::arg("dtype") = nb::none(), nb::arg("copy") = nb::none(),
            "numpy view of the tensor's memory (a copy with copy=True or for a conjugated tensor).");
    cls.def("__getstate__", &getstate);
    cls.def("__setstate__", &setstate);
}

}  // namespace tv::py
