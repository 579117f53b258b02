#include "core/tensor.h"

#include <sys/mman.h>

#include <cstdlib>
#include <deque>
#include <iterator>
#include <list>
#include <mutex>
#include <new>
#include <unordered_map>

#include "core/checked_size.h"
#include "core/iterator.h"

namespace tv {

void check_device(int device) {
    if (device == DEV_CPU) return;
    if (device >= DEV_GPU_0)
        throw Error("GPU device " + std::to_string(device - DEV_GPU_0) +
                    " is not available: this build of the core runs on the CPU only");
    throw ValueError("invalid device code " + std::to_string(device));
}

namespace {

constexpr size_t kHugePage = size_t(2) << 20;
// From this size the C library maps each buffer on its own and unmaps it on
// free (its default mapping threshold), so a fresh one faults in every page.
constexpr size_t kKeptMin = size_t(128) << 10;
constexpr size_t kPage = size_t(4) << 10;

// Freed buffers of kKeptMin bytes or more are kept for the next request of
// the same size: a fresh buffer costs the kernel a page fault and a page
// clear per page on first touch, which dominates memory-bound kernels (a
// 16-qubit state is 1 MB; training loops and circuit runs ask for the same
// sizes again and again). At most kKeptBytes are held; the oldest go first.
// Never destroyed: storages may outlive static destruction.
class BufferCache {
public:
    static BufferCache& get() {
        static auto* cache = new BufferCache;
        return *cache;
    }
    void* take(size_t nbytes) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = by_size_.find(nbytes);
        if (it == by_size_.end() || it->second.empty()) return nullptr;
        auto entry = it->second.back();  // the most recent, the likeliest still in cache
        it->second.pop_back();
        void* p = entry->second;
        kept_.erase(entry);
        held_ -= nbytes;
        return p;
    }
    void give(void* p, size_t nbytes) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (nbytes > kKeptBytes) return std::free(p);
        while (held_ + nbytes > kKeptBytes) {
            const auto [size, q] = kept_.front();
            by_size_[size].pop_front();  // the oldest of its size is the oldest of all of them
            kept_.pop_front();
            held_ -= size;
            std::free(q);
        }
        kept_.emplace_back(nbytes, p);
        by_size_[nbytes].push_back(std::prev(kept_.end()));
        held_ += nbytes;
    }

private:
    static constexpr size_t kKeptBytes = size_t(512) << 20;
    using Kept = std::list<std::pair<size_t, void*>>;  // oldest first
    std::mutex mutex_;
    Kept kept_;
    std::unordered_map<size_t, std::deque<Kept::iterator>> by_size_;
    size_t held_ = 0;
};

}  // namespace

std::shared_ptr<Storage> Storage::allocate(size_t nbytes, int device) {
    check_device(device);
    // Only a large request can exceed the machine (and small ones skip the system call).
    if (nbytes > (size_t(1) << 30)) check_allocatable(double(nbytes), "a tensor");
    auto s = std::make_shared<Storage>();
    void* p = nullptr;
    if (nbytes >= kKeptMin) {
        // Large buffers start on a huge-page boundary and ask for huge pages:
        // a first touch then faults once per 2 MiB instead of once per 4 KiB.
        const bool huge = nbytes >= kHugePage;
        const size_t align = huge ? kHugePage : kPage;
        const size_t size = (nbytes + align - 1) & ~(align - 1);
        p = BufferCache::get().take(size);
        if (!p) {
            if (posix_memalign(&p, align, size) != 0) throw std::bad_alloc();
            if (huge) madvise(p, size, MADV_HUGEPAGE);
        }
        s->owner = std::shared_ptr<void>(p, [size](void* q) { BufferCache::get().give(q, size); });
    } else {
        if (posix_memalign(&p, 64, nbytes ? nbytes : 64) != 0) throw std::bad_alloc();
        s->owner = std::shared_ptr<void>(p, std::free);
    }
    s->data = static_cast<char*>(p);
    s->nbytes = nbytes;
    s->device = device;
    s->owned = true;
    return s;
}

Shape contiguous_strides(const Shape& shape) {
    Shape st(shape.size());
    int64_t acc = 1;
    for (size_t i = shape.size(); i-- > 0;) {
        st[i] = acc;
        acc *= std::max<int64_t>(shape[i], 1);
    }
    return st;
}

int64_t shape_numel(const Shape& shape) { return checked_numel(shape, 1, "shape"); }

std::string shape_str(const Shape& shape) {
    std::string s = "[";
    for (size_t i = 0; i < shape.size(); ++i) {
        if (i) s += ", ";
        s += std::to_string(shape[i]);
    }
    return s + "]";
}

int64_t wrap_dim(int64_t dim, int64_t ndim) {
    const int64_t n = std::max<int64_t>(ndim, 1);  // a 0-d tensor accepts axis 0 / -1
    if (dim < -n || dim >= n)
        throw IndexError("dimension out of range (expected to be in range of [" + std::to_string(-n) + ", " +
                         std::to_string(n - 1) + "], but got " + std::to_string(dim) + ")");
    return dim < 0 ? dim + n : dim;
}

bool Tensor::is_contiguous() const {
    int64_t expected = 1;
    for (size_t i = impl->shape.size(); i-- > 0;) {
        const int64_t s = impl->shape[i];
        if (s == 1) continue;
        if (s == 0) return true;
        if (impl->strides[i] != expected) return false;
        expected *= s;
    }
    return true;
}

void Tensor::set_requires_grad(bool flag) {
    if (flag == impl->requires_grad) return;
    if (!flag && impl->grad_fn)
        throw Error("requires_grad can only be turned off on leaf tensors; use detach() on a graph result");
    if (flag && !is_inexact(impl->dtype))
        throw Error(std::string("only floating point and complex tensors can require gradients, got ") +
                    dtype_name(impl->dtype));
    impl->requires_grad = flag;
}

Tensor Tensor::view_with(Shape shape, Shape strides, int64_t offset) const {
    auto v = std::make_shared<TensorImpl>();
    v->storage = impl->storage;
    v->numel = checked_numel(shape, itemsize(), "shape");
    v->shape = std::move(shape);
    v->strides = std::move(strides);
    v->offset = offset;
    v->dtype = impl->dtype;
    v->conj = impl->conj;
    return Tensor(std::move(v));
}

Tensor Tensor::detach() const { return view_with(impl->shape, impl->strides, impl->offset); }

Tensor empty(const Shape& shape, DType dtype, int device) {
    auto t = std::make_shared<TensorImpl>();
    t->numel = checked_numel(shape, itemsize(dtype), "shape");
    t->storage = Storage::allocate(size_t(t->numel) * itemsize(dtype), device);
    t->shape = shape;
    t->strides = contiguous_strides(shape);
    t->dtype = dtype;
    return Tensor(std::move(t));
}

namespace {
const std::shared_ptr<Storage>& absent_storage() {
    static const std::shared_ptr<Storage> storage = Storage::allocate(0);
    return storage;
}
}  // namespace

Tensor absent_tensor() {
    auto t = std::make_shared<TensorImpl>();
    t->storage = absent_storage();
    t->shape = {0};
    t->strides = {1};
    return Tensor(std::move(t));
}

bool is_absent(const Tensor& t) { return !t.defined() || t->storage == absent_storage(); }

Tensor zeros(const Shape& shape, DType dtype, int device) {
    Tensor t = empty(shape, dtype, device);
    std::memset(t.data(), 0, size_t(t.numel()) * t.itemsize());  // all-zero bytes are 0 in every dtype
    return t;
}

Tensor full(const Shape& shape, double re, double im, DType dtype, int device) {
    Tensor t = empty(shape, dtype, device);
    dispatch<dtypes::All>(dtype, "full", [&](auto tag) {
        using T = typename decltype(tag)::type;
        const T v = is_complex_v<T> ? convert<T>(c128(re, im)) : convert<T>(re);
        T* p = t.data_as<T>();
        parallel_for(0, t.numel(), kGrainSize, [&](int64_t b, int64_t e) { std::fill(p + b, p + e, v); });
    });
    return t;
}

Tensor empty_like(const Tensor& t) { return empty(t.shape(), t.dtype(), t.device()); }
Tensor zeros_like(const Tensor& t) { return zeros(t.shape(), t.dtype(), t.device()); }

namespace {
template <class To, class From>
void copy_typed(const Tensor& dst, const Tensor& src) {
    if constexpr (is_complex_v<From>) {
        if (src.is_conj()) {
            Tensor plain = src.detach();
            plain->conj = false;
            elementwise<To, From>(dst, {&plain}, [](auto v) { return std::conj(v); });
            return;
        }
    }
    elementwise<To, From>(dst, {&src}, [](auto v) { return v; });
}
}  // namespace

void copy_into(const Tensor& dst, const Tensor& src) {
    TV_CHECK(!dst.is_conj(), Error, "cannot write into a lazily conjugated tensor");
    if (src.dtype() == dst.dtype() && !src.is_conj() && src.shape() == dst.shape() && src.is_contiguous() &&
        dst.is_contiguous()) {
        if (src.data() != dst.data()) std::memmove(dst.data(), src.data(), size_t(dst.numel()) * dst.itemsize());
        return;
    }
    dispatch<dtypes::All>(dst.dtype(), "copy", [&](auto to) {
        using To = typename decltype(to)::type;
        dispatch<dtypes::All>(src.dtype(), "copy", [&](auto from) {
            using From = typename decltype(from)::type;
            copy_typed<To, From>(dst, src);
        });
    });
}

Tensor clone_contiguous(const Tensor& t) {
    Tensor out = empty(t.shape(), t.dtype(), t.device());
    copy_into(out, t);
    return out;
}

Tensor contiguous(const Tensor& t) {
    if (t.is_contiguous() && !t.is_conj()) return t;
    return clone_contiguous(t);
}

Tensor cast(const Tensor& t, DType dtype) {
    if (dtype == t.dtype() && !t.is_conj()) return t;
    Tensor out = empty(t.shape(), dtype, t.device());
    copy_into(out, t);
    return out;
}

}  // namespace tv
