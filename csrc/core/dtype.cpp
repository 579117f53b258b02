#include "core/dtype.h"

namespace tv {

namespace {
DType promote_int(DType a, DType b) {
    if (a == b) return a;
    if (a == DType::UInt8) std::swap(a, b);
    if (b == DType::UInt8) return a == DType::Int8 ? DType::Int16 : a;  // signed with uint8
    return a > b ? a : b;                                                // Int8 < Int16 < Int32 < Int64
}

DType promote_float(DType a, DType b) {
    if (a == b) return a;
    if (a == DType::Float64 || b == DType::Float64) return DType::Float64;
    return DType::Float32;  // float32 with bfloat16
}
}  // namespace

DType promote(DType a, DType b) {
    if (a == b) return a;
    const int ca = category(a), cb = category(b);
    if (ca != cb) {
        // The higher category wins; its width rises to hold the other's reals.
        DType hi = ca > cb ? a : b, lo = ca > cb ? b : a;
        if (is_complex(hi) && lo == DType::Float64) return DType::Complex128;
        return hi;
    }
    switch (ca) {
        case 1: return promote_int(a, b);
        case 2: return promote_float(a, b);
        case 3: return DType::Complex128;  // complex64 with complex128
        default: return a;
    }
}

DType promote_with_scalar(DType t, ScalarKind s) {
    const int ct = category(t);
    const int cs = int(s);  // same numbering as category()
    if (cs <= ct) return t;
    switch (s) {
        case ScalarKind::Int: return DType::Int64;
        case ScalarKind::Float: return DType::Float32;
        case ScalarKind::Complex: return t == DType::Float64 ? DType::Complex128 : DType::Complex64;
        default: return t;
    }
}

[[noreturn]] void throw_unsupported_dtype(const char* op, DType d) {
    throw TypeError(std::string(op) + ": unsupported dtype " + dtype_name(d));
}

}  // namespace tv
