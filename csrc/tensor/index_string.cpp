// The index-string language (grammar in indexing.h): parsing of one entry and
// resolution of a parsed list against a shape. Runs on every Python-level
// subscript, so it parses with from_chars on string_views, no regex, no copies.
#include <charconv>
#include <cmath>
#include <limits>

#include "tensor/indexing.h"

namespace tv {

namespace {

// The result is a view into the caller's text, which must outlive it.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

[[noreturn]] void bad_text(std::string_view text, const char* why) {
    throw ValueError("invalid index text '" + std::string(text) + "': " + why);
}

// Decimal integer; values beyond int64 saturate (slice bounds clamp anyway,
// positions then fail the bounds check).
bool parse_int(std::string_view s, int64_t& out) {
    // from_chars accepts a minus sign but no plus, so the plus is dropped first; a lone "+" is
    // then no number.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return false;
    const char* end = s.data() + s.size();
    auto [p, ec] = std::from_chars(s.data(), end, out);
    // The whole text must be used up, which turns away "12a" and "1.0". On overflow from_chars
    // still moves past all the digits but leaves out unmodified, so the saturation below has to
    // set it.
    if (p != end) return false;
    if (ec == std::errc::result_out_of_range) {
        out = s.front() == '-' ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
        return true;
    }
    return ec == std::errc();
}

// List elements are written from index tensors with their own text, so an
// integral float ("1.0", "-2.", "3e0") is a position too.
bool parse_position(std::string_view s, int64_t& out) {
    // Integer parsing goes first to keep large positions exact, as a double cannot hold every
    // integer beyond 2**53. A failed try may leave a partial value in out, such as 1 for "1.0", so
    // out counts only when true is returned.
    if (parse_int(s, out)) return true;
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    double d = 0;
    const char* end = s.data() + s.size();
    auto [p, ec] = std::from_chars(s.data(), end, d);
    // from_chars also reads "inf" and "nan", hence the isfinite test. The limit lies just below
    // 2**63, which keeps the cast to int64 defined.
    if (p != end || ec != std::errc() || !std::isfinite(d) || std::trunc(d) != d || std::fabs(d) >= 9.2e18)
        return false;
    out = int64_t(d);
    return true;
}

// One optional slice part: empty or "None" means omitted.
bool parse_slice_part(std::string_view text, std::string_view part, int64_t& out) {
    // False means omitted, not malformed, and leaves out untouched so that the caller's default
    // survives; a malformed part throws. text is the whole entry and serves only the message.
    part = trim(part);
    if (part.empty() || part == "None") return false;
    if (!parse_int(part, out)) bad_text(text, "slice bounds and step must be integers");
    return true;
}

[[noreturn]] void out_of_bounds(int64_t pos, int axis, int64_t size) {
    throw IndexError("index " + std::to_string(pos) + " is out of bounds for axis " + std::to_string(axis) +
                     " with size " + std::to_string(size));
}

int64_t wrap_position(int64_t pos, int axis, int64_t size) {
    // On size 5, -1 becomes 4, while -6 becomes -1 and fails. Size is added only to a negative
    // pos, so even a saturated position cannot overflow. The error reports pos as it was written.
    const int64_t w = pos < 0 ? pos + size : pos;
    if (w < 0 || w >= size) out_of_bounds(pos, axis, size);
    return w;
}

// Python's slice.indices: clamps the bounds into the axis and gives the length.
IndexPlan::Axis resolve_slice(const IndexEntry& e, int64_t n) {
    IndexPlan::Axis ax;
    int64_t step = e.step;
    // The lowest int64 has no positive counterpart, so -step below would overflow.
    if (step == std::numeric_limits<int64_t>::min()) step = -std::numeric_limits<int64_t>::max();
    int64_t start, stop;
    if (step > 0) {
        // Going up, both bounds clamp into [0, n].
        start = e.has_start ? (e.start < 0 ? std::max<int64_t>(e.start + n, 0) : std::min(e.start, n)) : 0;
        stop = e.has_stop ? (e.stop < 0 ? std::max<int64_t>(e.stop + n, 0) : std::min(e.stop, n)) : n;
        // Rounds (stop - start) / step up without adding step, which could overflow. 1:5:2 on size
        // 5 gives (5 - 1 - 1) / 2 + 1 = 2, positions 1 and 3.
        ax.len = stop > start ? (stop - start - 1) / step + 1 : 0;
    } else {
        // Going down, the bounds clamp into [-1, n - 1], where -1 stands for just before the first
        // element. ::-2 on size 5 runs from 4 to -1: (4 + 1 - 1) / 2 + 1 = 3, positions 4, 2 and
        // 0.
        start = e.has_start ? (e.start < 0 ? std::max<int64_t>(e.start + n, -1) : std::min(e.start, n - 1)) : n - 1;
        stop = e.has_stop ? (e.stop < 0 ? std::max<int64_t>(e.stop + n, -1) : std::min(e.stop, n - 1)) : -1;
        ax.len = start > stop ? (start - stop - 1) / (-step) + 1 : 0;
    }
    ax.kind = IndexPlan::AxisKind::Range;
    ax.start = ax.len > 0 ? start : 0;  // an empty range never points outside the tensor
    ax.step = step;
    return ax;
}

}  // namespace

IndexEntry parse_index_entry(std::string_view text) {
    const std::string_view s = trim(text);
    IndexEntry e;
    // Commas are looked for before colons, so "1:2,3" is taken as a list and refused. Empty text
    // is a list without positions. "5," is a list of one, while "5" is a plain integer, and the
    // two shape the output differently.
    if (s.empty() || s.find(',') != std::string_view::npos) {
        // Comma list: "1,2,0," (the trailing comma ends the last element).
        e.kind = IndexEntry::Kind::List;
        size_t b = 0;
        while (b < s.size()) {
            size_t c = s.find(',', b);
            const bool last = c == std::string_view::npos;
            if (last) c = s.size();
            const std::string_view item = trim(s.substr(b, c - b));
            if (item.empty()) {
                if (!last && c + 1 < s.size()) bad_text(text, "empty element in a comma list");
            } else {
                int64_t v;
                if (!parse_position(item, v)) bad_text(text, "comma-list elements must be integers");
                e.list.push_back(v);
            }
            b = c + 1;
        }
        return e;
    }
    const size_t c1 = s.find(':');
    if (c1 == std::string_view::npos) {
        e.kind = IndexEntry::Kind::Int;
        // A lone number must be written as an integer: "1.0" is refused here though a list accepts
        // it. A saturated value fails later in wrap_position.
        if (!parse_int(s, e.start)) bad_text(text, "expected an integer, a slice or a comma list");
        return e;
    }
    e.kind = IndexEntry::Kind::Slice;
    const size_t c2 = s.find(':', c1 + 1);
    if (c2 != std::string_view::npos && s.find(':', c2 + 1) != std::string_view::npos)
        bad_text(text, "a slice has at most three parts");
    // For "1:5:2", c1 is 1 and c2 is 3, which yields the parts "1", "5" and "2". A colon at the
    // very end leaves an empty part, read as omitted.
    e.has_start = parse_slice_part(text, s.substr(0, c1), e.start);
    if (c2 == std::string_view::npos) {
        e.has_stop = parse_slice_part(text, s.substr(c1 + 1), e.stop);
    } else {
        e.has_stop = parse_slice_part(text, s.substr(c1 + 1, c2 - c1 - 1), e.stop);
        int64_t step = 1;
        if (parse_slice_part(text, s.substr(c2 + 1), step)) {
            // resolve_slice divides by the step and relies on it being non-zero.
            if (step == 0) throw ValueError("slice step cannot be zero (index text '" + std::string(text) + "')");
            e.step = step;
        }
    }
    return e;
}

// Works in two stages: each entry is resolved against its own axis, then the output shape is
// built, directly without lists, or with all lists zipped into one axis. Indices out of bounds and
// list lengths that do not match raise IndexError.
IndexPlanPtr make_index_plan(std::span<const IndexEntry> entries, const Shape& shape) {
    const int ndim = int(shape.size());
    const int nent = int(entries.size());
    if (nent > ndim)
        throw IndexError("too many indices for tensor: tensor is " + std::to_string(ndim) + "-dimensional, but " +
                         std::to_string(nent) + " were indexed");
    auto plan = std::make_shared<IndexPlan>();
    plan->in_shape = shape;
    plan->axes.resize(size_t(ndim));

    // With a comma list present, integers are advanced indices too (numpy):
    // they take part in the adjacency rule for placing the zipped axis.
    bool advanced = false;
    // This must be known before the main loop, because an integer ahead of the first list counts
    // as advanced too.
    for (const IndexEntry& e : entries) advanced |= e.kind == IndexEntry::Kind::List;
    int first_adv = -1, last_adv = -1;

    for (int i = 0; i < ndim; ++i) {
        const int64_t n = shape[size_t(i)];
        IndexPlan::Axis& ax = plan->axes[size_t(i)];
        if (i >= nent) {
            // Axes without an entry are taken whole: only the length is set, and the other fields
            // keep their defaults.
            ax.len = n;
            continue;
        }
        const IndexEntry& e = entries[size_t(i)];
        switch (e.kind) {
            case IndexEntry::Kind::Int:
                ax.kind = IndexPlan::AxisKind::Fixed;
                ax.start = wrap_position(e.start, i, n);
                break;
            case IndexEntry::Kind::Slice:
                ax = resolve_slice(e, n);
                break;
            case IndexEntry::Kind::List: {
                ax.kind = IndexPlan::AxisKind::Listed;
                IndexPlan::Group g;
                g.first = i;
                g.naxes = 1;
                g.pos.resize(e.list.size());
                // Positions are wrapped and checked here, with their order and any repeats kept.
                for (size_t j = 0; j < e.list.size(); ++j) g.pos[j] = wrap_position(e.list[j], i, n);
                plan->groups.push_back(std::move(g));
                break;
            }
        }
        if (advanced && e.kind != IndexEntry::Kind::Slice) {
            // Records the span from the first to the last advanced axis; the adjacency test below
            // looks for slices inside it.
            if (first_adv < 0) first_adv = i;
            last_adv = i;
        }
    }

    if (!advanced) {
        // Fixed axes drop out: shape (4, 5) indexed by "1" and "0:3" gives (3).
        for (const IndexPlan::Axis& ax : plan->axes)
            if (ax.kind == IndexPlan::AxisKind::Range) plan->out_shape.push_back(ax.len);
        if (plan->out_shape.empty() && ndim > 0) plan->out_shape.push_back(1);  // never 0-d
        return plan;
    }

    // Zip the lists: lengths must agree, a length-1 list repeats.
    int64_t len = 1;
    for (const IndexPlan::Group& g : plan->groups) {
        const int64_t l = int64_t(g.pos.size());
        // Lengths 1, 3 and 3 zip to 3, while 2 and 3 clash. An empty list with a length-1 list
        // gives 0, so len may end below its initial 1.
        if (l == 1 || l == len) continue;
        if (len != 1) {
            std::string shapes;
            for (const IndexPlan::Group& h : plan->groups) shapes += " (" + std::to_string(h.pos.size()) + ",)";
            throw IndexError("shape mismatch: indexing arrays could not be broadcast together with shapes" + shapes);
        }
        len = l;
    }
    plan->adv_len = len;

    bool adjacent = true;
    // last_adv comes from an entry, so the index stays within entries even when trailing axes have
    // none.
    for (int i = first_adv; i <= last_adv; ++i)
        if (entries[size_t(i)].kind == IndexEntry::Kind::Slice) adjacent = false;
    int ranges_before = 0;
    for (int i = 0; i < first_adv; ++i)
        if (plan->axes[size_t(i)].kind == IndexPlan::AxisKind::Range) ++ranges_before;
    // On shape (2, 3, 4), ":", "0", "1,2" has its advanced axes side by side after one range, so
    // the zipped axis goes second. With "0", ":", "1,2" the slice separates them and it goes
    // first.
    plan->adv_at = adjacent ? ranges_before : 0;

    int r = 0;
    for (const IndexPlan::Axis& ax : plan->axes) {
        if (ax.kind != IndexPlan::AxisKind::Range) continue;
        // The zipped axis is inserted ahead of the range axis whose ordinal equals adv_at.
        if (r++ == plan->adv_at) plan->out_shape.push_back(len);
        plan->out_shape.push_back(ax.len);
    }
    // If adv_at equals the number of range axes, the loop never met it and the zipped axis goes
    // last. This also covers a result without range axes.
    if (r <= plan->adv_at) plan->out_shape.push_back(len);
    return plan;
}

}  // namespace tv
