// einsum and tensordot, lowered onto the differentiable ops (diagonal views,
// sum, permute, reshape, mul, mm/bmm), so their gradients come for free.
//
// einsum first turns every label into a small integer id (letters 0-51 in
// ASCII order, "..." axes 52+, right-aligned across operands), takes the
// diagonal of labels repeated within an operand and sums labels no one else
// needs. Then operands are contracted pairwise, in the order of the given
// path or greedily (smallest intermediate first). A pair contraction groups
// the labels into batch (in both, still needed), contracted (in both, not
// needed), and kept labels of only one side, and runs one (batched) matrix
// product [B, M, K] x [B, K, N], or a broadcasting multiply when nothing is
// contracted. Size-1 axes broadcast against the other operand.
#include <algorithm>
#include <array>
#include <string>

#include "linalg/linalg_ext.h"
#include "tensor/ops.h"

namespace tv {

namespace {

constexpr int kLetters = 52;
constexpr int kMaxLabels = kLetters + 64;  // letters and up to 64 "..." axes

int letter_id(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    return -1;
}

std::string label_name(int id) {
    if (id < 26) return std::string(1, char('A' + id));
    if (id < kLetters) return std::string(1, char('a' + id - 26));
    return "... axis " + std::to_string(id - kLetters);
}

// An operand during contraction: one label per axis, no label twice.
struct Term {
    Tensor t;
    std::vector<int> labels;
};

using LabelSet = std::array<bool, kMaxLabels>;

// Position of every label in `labels`, -1 when absent.
std::array<int, kMaxLabels> positions(const std::vector<int>& labels) {
    std::array<int, kMaxLabels> pos;
    pos.fill(-1);
    for (size_t i = 0; i < labels.size(); ++i) pos[size_t(labels[i])] = int(i);
    return pos;
}

// True when `t` permuted by `perm` merges each group of consecutive axes
// [cuts[g], cuts[g+1]) into one axis without a copy.
bool groups_merge(const Tensor& t, const std::vector<int64_t>& perm, std::initializer_list<size_t> cuts) {
    const size_t* c = cuts.begin();
    for (size_t g = 0; g + 1 < cuts.size(); ++g) {
        int64_t expected = -1;  // stride the next (outer) axis must have
        for (size_t i = c[g + 1]; i-- > c[g];) {
            const int64_t d = perm[i], n = t.size(d), s = t.strides()[size_t(d)];
            if (n == 1) continue;
            if (expected >= 0 && s != expected) return false;
            expected = s * n;
        }
    }
    return true;
}

Shape sizes_of(const Tensor& t, const std::vector<int64_t>& axes) {
    Shape s;
    s.reserve(axes.size());
    for (int64_t d : axes) s.push_back(t.size(d));
    return s;
}

int64_t product_of(const Shape& s) {
    int64_t p = 1;
    for (int64_t v : s) p *= v;
    return p;
}

bool is_identity(const std::vector<int64_t>& perm) {
    for (size_t i = 0; i < perm.size(); ++i)
        if (perm[i] != int64_t(i)) return false;
    return true;
}

Tensor permuted(const Tensor& t, const std::vector<int64_t>& perm) {
    return is_identity(perm) ? t : permute(t, perm);
}

// Removes the axes listed (all of size 1) with a view.
void drop_axes(Term& x, const std::vector<size_t>& axes) {
    if (axes.empty()) return;
    std::vector<int64_t> shape;
    std::vector<int> labels;
    for (size_t i = 0, k = 0; i < x.labels.size(); ++i) {
        if (k < axes.size() && axes[k] == i) {
            ++k;
            continue;
        }
        shape.push_back(x.t.size(int64_t(i)));
        labels.push_back(x.labels[i]);
    }
    x.t = reshape(x.t, shape);
    x.labels = std::move(labels);
}

// Sums the axes whose labels are not in `keep`.
void sum_unneeded(Term& x, const LabelSet& keep) {
    std::vector<int64_t> axes;
    std::vector<int> labels;
    for (size_t i = 0; i < x.labels.size(); ++i) {
        if (keep[size_t(x.labels[i])])
            labels.push_back(x.labels[i]);
        else
            axes.push_back(int64_t(i));
    }
    if (axes.empty()) return;
    x.t = sum(x.t, axes, false);
    x.labels = std::move(labels);
}

// Contracts a with b; labels outside `keep` that appear in them are summed.
// Result axes: batch labels, then a's kept labels, then b's, each group in
// operand order.
Term contract_pair(Term a, Term b, const LabelSet& keep) {
    // A size-1 axis facing a longer one broadcasts: drop it from its side,
    // the label then belongs to the other operand alone.
    {
        const auto pb = positions(b.labels);
        std::vector<size_t> da, db;
        for (size_t i = 0; i < a.labels.size(); ++i) {
            const int j = pb[size_t(a.labels[i])];
            if (j < 0) continue;
            const int64_t na = a.t.size(int64_t(i)), nb = b.t.size(j);
            if (na == nb) continue;
            if (na == 1)
                da.push_back(i);
            else
                db.push_back(size_t(j));
        }
        std::sort(db.begin(), db.end());
        drop_axes(a, da);
        drop_axes(b, db);
    }
    // Labels of one side only that nothing else needs are summed first.
    {
        LabelSet ka = keep, kb = keep;
        for (int l : b.labels) ka[size_t(l)] = true;
        for (int l : a.labels) kb[size_t(l)] = true;
        sum_unneeded(a, ka);
        sum_unneeded(b, kb);
    }
    const auto pa = positions(a.labels), pb = positions(b.labels);
    std::vector<int64_t> batch_a, batch_b, contr_a, contr_b, only_a, only_b;
    std::vector<int> labels;
    for (size_t i = 0; i < a.labels.size(); ++i) {
        const int l = a.labels[i], j = pb[size_t(l)];
        if (j < 0) {
            only_a.push_back(int64_t(i));
        } else if (keep[size_t(l)]) {
            batch_a.push_back(int64_t(i));
            batch_b.push_back(j);
            labels.push_back(l);
        } else {
            contr_a.push_back(int64_t(i));
            contr_b.push_back(j);
        }
    }
    for (size_t j = 0; j < b.labels.size(); ++j)
        if (pa[size_t(b.labels[j])] < 0) only_b.push_back(int64_t(j));
    for (int64_t i : only_a) labels.push_back(a.labels[size_t(i)]);
    for (int64_t j : only_b) labels.push_back(b.labels[size_t(j)]);

    const Shape batch = sizes_of(a.t, batch_a), ma = sizes_of(a.t, only_a), nb = sizes_of(b.t, only_b);
    Shape out_shape = batch;
    out_shape.insert(out_shape.end(), ma.begin(), ma.end());
    out_shape.insert(out_shape.end(), nb.begin(), nb.end());
    auto concat = [](std::initializer_list<const std::vector<int64_t>*> parts) {
        std::vector<int64_t> r;
        for (auto* p : parts) r.insert(r.end(), p->begin(), p->end());
        return r;
    };

    if (contr_a.empty()) {
        // Nothing contracted: [batch, a-only, 1...] * [batch, 1..., b-only].
        Shape sa = batch, sb = batch;
        sa.insert(sa.end(), ma.begin(), ma.end());
        sa.resize(out_shape.size(), 1);
        sb.resize(batch.size() + ma.size(), 1);
        sb.insert(sb.end(), nb.begin(), nb.end());
        const Tensor ta = reshape(permuted(a.t, concat({&batch_a, &only_a})), sa);
        const Tensor tb = reshape(permuted(b.t, concat({&batch_b, &only_b})), sb);
        return {mul(ta, tb), std::move(labels)};
    }

    const int64_t nbatch = product_of(batch), m = product_of(ma), n = product_of(nb),
                  k = product_of(sizes_of(a.t, contr_a));
    const size_t nbd = batch.size();
    // Each operand is permuted so that its axis groups merge into a matrix
    // without a copy when possible; a [.., K, M]-ordered operand becomes a
    // transposed view, which the matrix product reads in place.
    auto as_matrix = [&](const Tensor& t, const std::vector<int64_t>& bat, const std::vector<int64_t>& first,
                         const std::vector<int64_t>& second, int64_t r, int64_t c) {
        const std::vector<int64_t> direct = concat({&bat, &first, &second});
        std::vector<int64_t> shape = nbd ? std::vector<int64_t>{nbatch, r, c} : std::vector<int64_t>{r, c};
        if (!groups_merge(t, direct, {0, nbd, nbd + first.size(), direct.size()})) {
            const std::vector<int64_t> swapped = concat({&bat, &second, &first});
            if (groups_merge(t, swapped, {0, nbd, nbd + second.size(), swapped.size()})) {
                std::swap(shape[shape.size() - 1], shape[shape.size() - 2]);
                return transpose(reshape(permuted(t, swapped), shape), -1, -2);
            }
        }
        return reshape(permuted(t, direct), shape);
    };
    const Tensor ta = as_matrix(a.t, batch_a, only_a, contr_a, m, k);
    const Tensor tb = as_matrix(b.t, batch_b, contr_b, only_b, k, n);
    const Tensor r = nbd ? bmm(ta, tb) : mm(ta, tb);
    return {reshape(r, out_shape), std::move(labels)};
}

// Common dtype of the operands; bool has no matrix product.
DType common_dtype(const std::vector<Tensor>& ts, const char* op) {
    DType d = ts[0].dtype();
    for (size_t i = 1; i < ts.size(); ++i) d = promote(d, ts[i].dtype());
    if (d == DType::Bool) throw TypeError(std::string(op) + ": bool tensors are not supported");
    return d;
}

Tensor with_dtype(const Tensor& t, DType d) { return t.dtype() == d ? t : astype(t, d); }

// ---- equation parsing ----------------------------------------------------------

struct Equation {
    std::vector<std::vector<int>> inputs;  // label per axis, "..." expanded
    std::vector<int> output;
};

Equation parse(std::string_view eq, const std::vector<Tensor>& operands) {
    auto fail = [&](const std::string& why) {
        return ValueError("einsum: invalid equation '" + std::string(eq) + "': " + why);
    };
    std::string_view lhs = eq, rhs;
    const size_t arrow = eq.find("->");
    const bool explicit_out = arrow != std::string_view::npos;
    if (explicit_out) {
        lhs = eq.substr(0, arrow);
        rhs = eq.substr(arrow + 2);
    }

    // Scans one term into letter ids, -1 marking the "..." position.
    auto scan = [&](std::string_view term) {
        std::vector<int> ids;
        bool ellipsis = false;
        for (size_t i = 0; i < term.size(); ++i) {
            const char c = term[i];
            if (c == ' ') continue;
            if (c == '.') {
                if (ellipsis || term.substr(i, 3) != "...") throw fail("'.' must appear as one '...' per term");
                ellipsis = true;
                ids.push_back(-1);
                i += 2;
                continue;
            }
            const int id = letter_id(c);
            if (id < 0) throw fail(std::string("invalid subscript '") + c + "' (use letters a-z, A-Z)");
            ids.push_back(id);
        }
        return ids;
    };

    std::vector<std::vector<int>> raw;
    for (size_t start = 0;;) {
        const size_t comma = lhs.find(',', start);
        raw.push_back(scan(lhs.substr(start, comma == std::string_view::npos ? comma : comma - start)));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    if (raw.size() != operands.size())
        throw fail(std::to_string(raw.size()) + " operand terms for " + std::to_string(operands.size()) +
                   " tensors");

    // Rank checks and the number of "..." axes.
    int64_t ell_ndim = 0;
    std::vector<int64_t> ell(raw.size(), 0);
    for (size_t i = 0; i < raw.size(); ++i) {
        const bool has_ell = std::find(raw[i].begin(), raw[i].end(), -1) != raw[i].end();
        const int64_t nlab = int64_t(raw[i].size()) - has_ell, nd = operands[i].dim();
        if (has_ell ? nd < nlab : nd != nlab)
            throw fail("operand " + std::to_string(i) + " has " + std::to_string(nd) + " dimensions but its term has " +
                       std::to_string(nlab) + " subscripts");
        ell[i] = nd - nlab;
        ell_ndim = std::max(ell_ndim, ell[i]);
    }
    if (ell_ndim > kMaxLabels - kLetters) throw fail("too many dimensions under '...'");

    Equation e;
    std::array<int, kMaxLabels> count{};
    e.inputs.resize(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        for (int id : raw[i]) {
            if (id >= 0) {
                e.inputs[i].push_back(id);
                ++count[size_t(id)];
                continue;
            }
            for (int64_t d = ell_ndim - ell[i]; d < ell_ndim; ++d) e.inputs[i].push_back(kLetters + int(d));
        }
    }

    if (explicit_out) {
        if (rhs.find("->") != std::string_view::npos) throw fail("more than one '->'");
        std::array<bool, kMaxLabels> seen{};
        for (int id : scan(rhs)) {
            if (id < 0) {
                for (int64_t d = 0; d < ell_ndim; ++d) e.output.push_back(kLetters + int(d));
                continue;
            }
            if (count[size_t(id)] == 0) throw fail("output subscript '" + label_name(id) + "' is in no operand");
            if (seen[size_t(id)]) throw fail("output subscript '" + label_name(id) + "' appears more than once");
            seen[size_t(id)] = true;
            e.output.push_back(id);
        }
    } else {
        // numpy's implicit output: "..." axes, then letters used once, in ASCII order.
        for (int64_t d = 0; d < ell_ndim; ++d) e.output.push_back(kLetters + int(d));
        for (int id = 0; id < kLetters; ++id)
            if (count[size_t(id)] == 1) e.output.push_back(id);
    }
    return e;
}

// Checks a flattened opt_einsum path against n operands.
void check_path(const std::vector<int64_t>& path, size_t n) {
    auto fail = [&](const std::string& why) {
        return ValueError("einsum: invalid contraction path " + shape_str(path) + " for " + std::to_string(n) +
                          " operands: " + why);
    };
    if (path.size() % 2) throw fail("expected pairs of operand positions");
    if (path.size() / 2 != n - 1)
        throw fail(std::to_string(n - 1) + " pair steps needed, " + std::to_string(path.size() / 2) + " given");
    for (size_t s = 0, len = n; s < path.size(); s += 2, --len) {
        for (size_t k = s; k < s + 2; ++k)
            if (path[k] < 0 || path[k] >= int64_t(len))
                throw fail("step " + std::to_string(s / 2) + " refers to position " + std::to_string(path[k]) +
                           " of a list of " + std::to_string(len) + " operands");
        if (path[s] == path[s + 1]) throw fail("step " + std::to_string(s / 2) + " contracts an operand with itself");
    }
}

}  // namespace

Tensor einsum(std::string_view equation, const std::vector<Tensor>& operands, const std::vector<int64_t>& path) {
    if (operands.empty()) throw ValueError("einsum: at least one operand is required");
    const Equation eq = parse(equation, operands);
    const size_t n = operands.size();
    if (!path.empty()) check_path(path, n);
    const DType dtype = common_dtype(operands, "einsum");

    // users[l]: operands holding label l, plus one when the output has it.
    std::array<int, kMaxLabels> users{};
    for (int l : eq.output) users[size_t(l)] = 1;
    std::array<int64_t, kMaxLabels> size;  // broadcast size of each label, for the size check
    size.fill(-1);

    std::vector<Term> terms(n);
    for (size_t i = 0; i < n; ++i) {
        Term& x = terms[i];
        x.t = operands[i];
        // Repeated labels: the diagonal over their axes.
        std::vector<int64_t> map(eq.inputs[i].size());
        for (size_t j = 0; j < eq.inputs[i].size(); ++j) {
            const int l = eq.inputs[i][j];
            const auto it = std::find(x.labels.begin(), x.labels.end(), l);
            map[j] = it - x.labels.begin();
            if (it == x.labels.end()) {
                x.labels.push_back(l);
                continue;
            }
            const auto first_axis = std::find(eq.inputs[i].begin(), eq.inputs[i].end(), l) - eq.inputs[i].begin();
            const int64_t first = x.t.size(int64_t(first_axis));
            if (x.t.size(int64_t(j)) != first)
                throw ValueError("einsum: subscript '" + label_name(l) + "' is repeated in operand " +
                                 std::to_string(i) + " for axes of sizes " + std::to_string(first) + " and " +
                                 std::to_string(x.t.size(int64_t(j))));
        }
        if (x.labels.size() != map.size()) x.t = diagonal_view(x.t, map, std::vector<int64_t>(map.size(), 0));
        for (size_t j = 0; j < x.labels.size(); ++j) {
            const int l = x.labels[j];
            const int64_t s = x.t.size(int64_t(j));
            int64_t& g = size[size_t(l)];
            if (g < 0 || g == 1)
                g = s;
            else if (s != g && s != 1)
                throw ValueError("einsum: subscript '" + label_name(l) + "' has sizes " + std::to_string(g) + " and " +
                                 std::to_string(s) + " that do not broadcast (operand " + std::to_string(i) + ")");
            ++users[size_t(l)];
        }
    }
    // Labels only one operand has and the output lacks are summed at once.
    for (Term& x : terms) {
        LabelSet keep{};
        for (int l : x.labels) {
            keep[size_t(l)] = users[size_t(l)] > 1;
            if (!keep[size_t(l)]) users[size_t(l)] = 0;
        }
        sum_unneeded(x, keep);
        x.t = with_dtype(x.t, dtype);
    }

    // Pairwise contractions. users[] tracks who still needs each label.
    auto contract = [&](size_t i, size_t j) {
        for (int l : terms[i].labels) --users[size_t(l)];
        for (int l : terms[j].labels) --users[size_t(l)];
        LabelSet keep{};
        for (int l = 0; l < kMaxLabels; ++l) keep[size_t(l)] = users[size_t(l)] > 0;
        Term r = contract_pair(std::move(terms[i]), std::move(terms[j]), keep);
        for (int l : r.labels) ++users[size_t(l)];
        terms.erase(terms.begin() + int64_t(std::max(i, j)));
        terms.erase(terms.begin() + int64_t(std::min(i, j)));
        terms.push_back(std::move(r));
    };
    if (!path.empty()) {
        for (size_t s = 0; s < path.size(); s += 2) contract(size_t(path[s]), size_t(path[s + 1]));
    } else {
        while (terms.size() > 1) {
            // Greedy: the pair with the smallest result (then the least work).
            size_t bi = 0, bj = 1;
            int64_t best_out = -1, best_work = 0;
            for (size_t i = 0; i < terms.size(); ++i) {
                for (size_t j = i + 1; j < terms.size(); ++j) {
                    const auto pj = positions(terms[j].labels);
                    int64_t out = 1, work = 1;
                    auto visit = [&](int l, int64_t s, bool shared) {
                        work *= s;
                        if (users[size_t(l)] - 1 - shared > 0) out *= s;
                    };
                    for (size_t a = 0; a < terms[i].labels.size(); ++a) {
                        const int l = terms[i].labels[a], p = pj[size_t(l)];
                        const int64_t s = terms[i].t.size(int64_t(a));
                        visit(l, p < 0 ? s : std::max(s, terms[j].t.size(p)), p >= 0);
                    }
                    const auto pi = positions(terms[i].labels);
                    for (size_t b = 0; b < terms[j].labels.size(); ++b)
                        if (pi[size_t(terms[j].labels[b])] < 0)
                            visit(terms[j].labels[b], terms[j].t.size(int64_t(b)), false);
                    if (best_out < 0 || out < best_out || (out == best_out && work < best_work)) {
                        best_out = out;
                        best_work = work;
                        bi = i;
                        bj = j;
                    }
                }
            }
            contract(bi, bj);
        }
    }

    // Order the axes as the output asks.
    Term& r = terms[0];
    const auto pos = positions(r.labels);
    std::vector<int64_t> perm;
    perm.reserve(eq.output.size());
    for (int l : eq.output) perm.push_back(pos[size_t(l)]);
    const bool is_input = std::any_of(operands.begin(), operands.end(),
                                      [&](const Tensor& t) { return t.impl == r.t.impl; });
    return is_input ? permute(r.t, perm) : permuted(r.t, perm);
}

Tensor tensordot(const Tensor& a, const Tensor& b, const std::vector<int64_t>& axes_a,
                 const std::vector<int64_t>& axes_b) {
    if (axes_a.size() != axes_b.size())
        throw ValueError("tensordot: axes lists differ in length (" + std::to_string(axes_a.size()) + " and " +
                         std::to_string(axes_b.size()) + ")");
    if (a.dim() + b.dim() > kMaxLabels) throw ValueError("tensordot: too many dimensions");
    // a's axes are labels 0.., b's free axes follow; contracted pairs share one.
    Term ta{a, {}}, tb{b, {}};
    for (int64_t d = 0; d < a.dim(); ++d) ta.labels.push_back(int(d));
    tb.labels.assign(size_t(b.dim()), -1);
    LabelSet keep{};
    keep.fill(true);
    for (size_t i = 0; i < axes_a.size(); ++i) {
        if (a.dim() == 0 || b.dim() == 0) throw IndexError("tensordot: a 0-d tensor has no axis to contract");
        const int64_t da = wrap_dim(axes_a[i], a.dim()), db = wrap_dim(axes_b[i], b.dim());
        if (!keep[size_t(da)] || tb.labels[size_t(db)] >= 0)
            throw ValueError("tensordot: an axis is listed twice");
        if (a.size(da) != b.size(db))
            throw ValueError("tensordot: contracted axes differ in size: axis " + std::to_string(da) + " of shape " +
                             shape_str(a.shape()) + " and axis " + std::to_string(db) + " of shape " +
                             shape_str(b.shape()));
        keep[size_t(da)] = false;
        tb.labels[size_t(db)] = int(da);
    }
    int next = int(a.dim());
    for (int& l : tb.labels)
        if (l < 0) l = next++;
    const DType dtype = common_dtype({a, b}, "tensordot");
    ta.t = with_dtype(a, dtype);
    tb.t = with_dtype(b, dtype);
    return contract_pair(std::move(ta), std::move(tb), keep).t;
}

}  // namespace tv
