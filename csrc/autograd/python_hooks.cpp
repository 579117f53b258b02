#include "autograd/python_hooks.h"

namespace tv::py {

void drop_reference(nb::object& o) noexcept {
    if (!o.is_valid()) return;
    if (nb::detail::cleanup_guard guard{}) {
        o.reset();
    } else {
        o.release();  // the interpreter is gone: nothing left to free it into
    }
}

void PyPostAccumulateHooks::run(const Tensor& leaf) {
    nb::gil_scoped_acquire gil;
    // Snapshot: removing a handle from inside a hook must not disturb the loop.
    nb::list hooks(mapping.attr("values")());
    if (hooks.size() == 0) return;
    nb::object arg = nb::cast(Tensor(leaf.impl));
    for (nb::handle hook : hooks) hook(arg);
}

}  // namespace tv::py
