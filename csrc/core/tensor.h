// The core tensor: a shared storage plus shape, strides (in elements), offset
// and dtype. Views share storage. The autograd fields live on the same object
// so that every handle to it sees one gradient and one place in the graph.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/dtype.h"
#include "core/error.h"

namespace tv {

using Shape = std::vector<int64_t>;

// Device codes: CPU is 0, GPU i is DEV_GPU_0 + i. This build has no GPU.
constexpr int DEV_CPU = 0;
constexpr int DEV_GPU_0 = 1000;
// Raises RuntimeError for any device this build cannot use.
void check_device(int device);

struct Storage {
    std::shared_ptr<void> owner;  // keeps the bytes alive (own allocation or a foreign buffer)
    char* data = nullptr;
    size_t nbytes = 0;
    int device = DEV_CPU;
    bool owned = false;  // the core allocated these bytes (foreign buffers are never taken over)

    // 64-byte aligned, uninitialised host memory.
    static std::shared_ptr<Storage> allocate(size_t nbytes, int device = DEV_CPU);
};

struct Node;
struct Tensor;

// Called after a leaf's gradient is complete in a backward pass (set from Python).
struct PostAccumulateHooks {
    virtual ~PostAccumulateHooks() = default;
    virtual void run(const Tensor& leaf) = 0;
};

// Drops one reference to a graph node. The node that becomes unreferenced is
// destroyed here; the nodes it frees in turn (through its edges or the
// tensors it saved) are queued and destroyed one after another by the
// outermost call, so the depth of a graph never becomes the depth of the stack.
void release_node(std::shared_ptr<Node>& fn) noexcept;

struct TensorImpl {
    ~TensorImpl() {
        if (grad_fn) release_node(grad_fn);
    }

    std::shared_ptr<Storage> storage;
    Shape shape;
    Shape strides;  // in elements
    int64_t offset = 0;  // in elements
    int64_t numel = 0;
    DType dtype = DType::Float32;
    bool conj = false;  // lazily conjugated view of complex data

    // autograd
    bool requires_grad = false;
    uint32_t output_nr = 0;
    std::shared_ptr<Node> grad_fn;                 // null for leaves
    std::shared_ptr<TensorImpl> grad;              // accumulated gradient of a leaf
    std::weak_ptr<Node> grad_accumulator;          // the leaf's accumulation node, while a graph uses it
    std::shared_ptr<PostAccumulateHooks> post_acc_hooks;
};

// Handle to a TensorImpl. Copying a Tensor shares the impl (same tensor);
// a default-constructed Tensor is "undefined" (used for absent gradients).
struct Tensor {
    std::shared_ptr<TensorImpl> impl;

    Tensor() = default;
    explicit Tensor(std::shared_ptr<TensorImpl> i) : impl(std::move(i)) {}

    bool defined() const { return impl != nullptr; }
    TensorImpl* operator->() const { return impl.get(); }

    const Shape& shape() const { return impl->shape; }
    const Shape& strides() const { return impl->strides; }
    int64_t dim() const { return int64_t(impl->shape.size()); }
    int64_t size(int64_t d) const { return impl->shape[size_t(d)]; }
    int64_t numel() const { return impl->numel; }
    DType dtype() const { return impl->dtype; }
    int device() const { return impl->storage->device; }
    size_t itemsize() const { return tv::itemsize(impl->dtype); }
    bool is_conj() const { return impl->conj; }
    bool is_contiguous() const;

    // Address of element 0 of this view.
    char* data() const { return impl->storage->data + impl->offset * int64_t(itemsize()); }
    template <class T>
    T* data_as() const { return reinterpret_cast<T*>(data()); }
    // Value of a one-element tensor, converted.
    template <class T>
    T item() const;

    // autograd state
    bool requires_grad() const { return impl->requires_grad; }
    bool is_leaf() const { return impl->grad_fn == nullptr; }
    const std::shared_ptr<Node>& grad_fn() const { return impl->grad_fn; }
    void set_requires_grad(bool flag);

    // Same storage, new shape/strides/offset, outside the graph.
    Tensor view_with(Shape shape, Shape strides, int64_t offset) const;
    // Shares storage and values, outside the graph.
    Tensor detach() const;
};

// ---- construction (no autograd) -------------------------------------------
Shape contiguous_strides(const Shape& shape);
int64_t shape_numel(const Shape& shape);   // ValueError on a negative size or an overflowing product
std::string shape_str(const Shape& shape);  // "[2, 3]"
// Wraps a possibly negative axis; IndexError when out of range.
int64_t wrap_dim(int64_t dim, int64_t ndim);

Tensor empty(const Shape& shape, DType dtype, int device = DEV_CPU);
// The tensor Python's `Tensor()` makes: shape [0], float32, on one storage shared
// by every such tensor. Kernels read it as a term not given (no scale, no bias, no
// running statistics); a given tensor that merely holds 0 elements is checked
// like any other, so a layer of 0 channels is not taken for one without the term.
Tensor absent_tensor();
bool is_absent(const Tensor& t);  // undefined, or a view of absent_tensor()'s storage
Tensor zeros(const Shape& shape, DType dtype, int device = DEV_CPU);
Tensor full(const Shape& shape, double re, double im, DType dtype, int device = DEV_CPU);
// A tensor of the same shape, dtype and device, uninitialised / zero filled.
Tensor empty_like(const Tensor& t);
Tensor zeros_like(const Tensor& t);

// ---- raw (unrecorded) copies and casts --------------------------------------
// dst <- src, broadcasting src to dst's shape and converting its dtype;
// a pending conjugation of src is applied.
void copy_into(const Tensor& dst, const Tensor& src);
// New contiguous tensor with its own memory (conjugation resolved).
Tensor clone_contiguous(const Tensor& t);
// t itself when already contiguous without pending conjugation, else a copy.
Tensor contiguous(const Tensor& t);
// t itself for its own dtype (no conjugation pending), else a converted copy.
Tensor cast(const Tensor& t, DType dtype);

template <class T>
T Tensor::item() const {
    TV_CHECK(numel() == 1, ValueError,
             "only a one-element tensor can be converted to a scalar, got shape " + shape_str(shape()));
    return dispatch<dtypes::All>(dtype(), "item", [&](auto tag) -> T {
        using S = typename decltype(tag)::type;
        S v = *data_as<S>();
        if constexpr (is_complex_v<S>)
            if (is_conj()) v = std::conj(v);
        return convert<T>(v);
    });
}

}  // namespace tv
