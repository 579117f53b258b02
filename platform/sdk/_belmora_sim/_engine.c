/* The state-vector engine of small noiseless runs (at most MAX_QUBITS qubits).
 *
 * For 16 amplitudes or fewer the arithmetic of a whole program costs less than
 * one numpy call, so the amplitudes live in a C array for the length of a run.
 * Index bit q is qubit q. The common gates (uncontrolled one-qubit table gates,
 * CNOT and CZ) are read straight off their records; any other operation goes
 * through its compact form (see tiny.py), made once by the caller's function
 * and kept on the immutable operation. Uncontrolled one-qubit blocks wait on
 * their qubit and multiply into one block until an operation touching that
 * qubit comes.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <math.h>
#include <stddef.h>
#include <string.h>
#include <structmember.h>

/* Sizes every stack array here: 4 qubits give DIM = 16 amplitudes. Raising it also grows the DIM
   by DIM matrix in apply_block, which goes up fourfold with each added qubit. */
#define MAX_QUBITS 4
#define DIM (1 << MAX_QUBITS)

/* Instruction kinds of a compact form (tiny.py writes the same numbers). */
#define FORM_CTRL 1  /* (CTRL, touched, q, cmask, (m00, m01, m10, m11)) */
#define FORM_BLOCK 2 /* (BLOCK, touched, targets, ctrls, rows) */

typedef struct {
    double re, im;
} cx;

static inline cx cmul(cx a, cx b) { return (cx){a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re}; }
static inline cx cadd(cx a, cx b) { return (cx){a.re + b.re, a.im + b.im}; }
static inline cx cconj(cx a) { return (cx){a.re, -a.im}; }
static inline cx cexpi(double t) { return (cx){cos(t), sin(t)}; }

/* A 2x2 block, row-major. */
typedef struct {
    /* m[2 * r + c] is row r, column c: the column is the qubit's bit before the block acts, the
       row its bit afterwards. */
    cx m[4];
} block2;

/* The product a times b, which means b acts first and a second. The result is built in a local, so
   push can store it over one of its own inputs. */
static block2 mul2(const block2 *a, const block2 *b) {
    block2 r;
    r.m[0] = cadd(cmul(a->m[0], b->m[0]), cmul(a->m[1], b->m[2]));
    r.m[1] = cadd(cmul(a->m[0], b->m[1]), cmul(a->m[1], b->m[3]));
    r.m[2] = cadd(cmul(a->m[2], b->m[0]), cmul(a->m[3], b->m[2]));
    r.m[3] = cadd(cmul(a->m[2], b->m[1]), cmul(a->m[3], b->m[3]));
    return r;
}

/* The state of a run is a[] with every waiting block still to be applied to it, so a[] alone is
   out of date while any waiting[q] is set. Blocks on different qubits commute, so the order in
   which qubits are flushed does not matter; the order of blocks on one qubit does. */
typedef struct {
    int n;
    cx a[DIM];
    /* pending[q] has a meaning only while waiting[q] is set; start leaves it uninitialised. */
    block2 pending[MAX_QUBITS];
    int waiting[MAX_QUBITS];
} run_state;

/* Multiplies b into each pair of amplitudes that differ only in bit q and have all bits of cmask
   set. With n = 2, q = 0 and cmask = 2, the only pair is (2, 3). cmask must not contain bit q: no
   index would then pass the test and the gate would silently do nothing. */
static void apply_one(run_state *s, int q, int cmask, const block2 *b) {
    const int bit = 1 << q, dim = 1 << s->n;
    for (int i = 0; i < dim; i++) {
        if ((i & bit) || (i & cmask) != cmask) continue;
        const int j = i | bit;
        /* Both old values are read before either is overwritten, since each result needs both. */
        const cx x = s->a[i], y = s->a[j];
        s->a[i] = cadd(cmul(b->m[0], x), cmul(b->m[1], y));
        s->a[j] = cadd(cmul(b->m[2], x), cmul(b->m[3], y));
    }
}

/* Brings a[] up to date for qubit q. It has to run before anything other than push acts on that
   qubit, or the later operation would see amplitudes from before the waiting gates. */
static void flush(run_state *s, int q) {
    if (s->waiting[q]) {
        s->waiting[q] = 0;
        apply_one(s, q, 0, &s->pending[q]);
    }
}

static void push(run_state *s, int q, const block2 *b) {
    if (s->waiting[q]) {
        /* The newer block goes on the left because it acts after the ones already waiting: H
           followed by Z is kept as Z times H. */
        s->pending[q] = mul2(b, &s->pending[q]);
    } else {
        s->pending[q] = *b;
        s->waiting[q] = 1;
    }
}

/* ---- reading Python values ------------------------------------------------------------------ */

static PyObject *s_name, *s_qubits, *s_params, *s_controls, *s_adjoint, *s_tiny;

/* Reads a qubit index and sets a Python exception on failure. The range is tested while the value
   is still a long, so narrowing to int loses nothing and 1 << q stays below the 1 << n amplitudes. */
static int qubit_of(PyObject *obj, int n, int *q) {
    long v = PyLong_AsLong(obj);
    if (v == -1 && PyErr_Occurred()) return -1;
    if (v < 0 || v >= n) {
        PyErr_Format(PyExc_ValueError, "qubit %ld is outside a run of %d qubits", v, n);
        return -1;
    }
    *q = (int)v;
    return 0;
}

static int complex_of(PyObject *obj, cx *out) {
    Py_complex c = PyComplex_AsCComplex(obj);
    /* -1.0 is also a legitimate real part, so only a pending exception tells a failed conversion
       from a value. The same pattern recurs at the integer and float conversions below. */
    if (c.real == -1.0 && PyErr_Occurred()) return -1;
    out->re = c.real;
    out->im = c.imag;
    return 0;
}

/* On failure b may be partly filled, so callers must drop it. */
static int block_of(PyObject *seq, block2 *b) {
    if (!PyTuple_Check(seq) || PyTuple_GET_SIZE(seq) != 4) {
        PyErr_SetString(PyExc_TypeError, "a one-qubit block should be a tuple of 4 numbers");
        return -1;
    }
    for (int k = 0; k < 4; k++)
        if (complex_of(PyTuple_GET_ITEM(seq, k), &b->m[k]) < 0) return -1;
    return 0;
}

/* Bit mask of a tuple of qubits; every qubit inside the run. */
static int mask_of(PyObject *seq, int n, int *mask) {
    if (!PyTuple_Check(seq)) {
        PyErr_SetString(PyExc_TypeError, "qubits of a compact form should be a tuple");
        return -1;
    }
    *mask = 0;
    /* Repeated qubits collapse into one bit: (0, 2, 2) gives 5. An empty tuple gives 0, which as a
       control mask means no condition. */
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(seq); k++) {
        int q;
        if (qubit_of(PyTuple_GET_ITEM(seq, k), n, &q) < 0) return -1;
        *mask |= 1 << q;
    }
    return 0;
}

/* Flushes just the qubits an instruction lists, leaving the other blocks waiting. This gives the
   right state only if the list covers every qubit the instruction acts on, controls included. */
static int flush_touched(run_state *s, PyObject *touched) {
    int mask;
    if (mask_of(touched, s->n, &mask) < 0) return -1;
    for (int q = 0; q < s->n; q++)
        if (mask >> q & 1) flush(s, q);
    return 0;
}

/* A block on several targets (targets[0] the most significant bit of its rows) under controls. */
static int apply_block(run_state *s, PyObject *targets, PyObject *ctrls, PyObject *rows) {
    const int n = s->n, dim = 1 << n;
    /* The length is bounded by n before the loop fills t[], and it also keeps size within DIM for
       the arrays below. */
    if (!PyTuple_Check(targets) || PyTuple_GET_SIZE(targets) < 1 || PyTuple_GET_SIZE(targets) > n) {
        PyErr_SetString(PyExc_ValueError, "a block's targets should be a tuple of qubits of the run");
        return -1;
    }
    const int k = (int)PyTuple_GET_SIZE(targets), size = 1 << k;
    int t[MAX_QUBITS], tmask = 0, cmask;
    for (int j = 0; j < k; j++) {
        if (qubit_of(PyTuple_GET_ITEM(targets, j), n, &t[j]) < 0) return -1;
        /* With a repeated target two rows would map to the same amplitude, so the block would no
           longer be a matrix on 2^k distinct indices. */
        if (tmask >> t[j] & 1) {
            PyErr_SetString(PyExc_ValueError, "a block names a target twice");
            return -1;
        }
        tmask |= 1 << t[j];
    }
    if (mask_of(ctrls, n, &cmask) < 0) return -1;
    if (cmask & tmask) {
        PyErr_SetString(PyExc_ValueError, "a block's control is also its target");
        return -1;
    }
    /* The whole matrix is converted and checked before any amplitude is written, so a malformed
       entry cannot leave the block half applied. */
    cx m[DIM][DIM];
    PyObject *fast_rows = PySequence_Fast(rows, "a block's rows should be a sequence");
    if (!fast_rows) return -1;
    /* bad is 1 for a wrong shape, which still needs its message, and -1 when a conversion has
       already set an exception. Either value ends both loops, and the references are released
       before it is examined. */
    int bad = PySequence_Fast_GET_SIZE(fast_rows) != size;
    for (int r = 0; r < size && !bad; r++) {
        PyObject *row = PySequence_Fast(PySequence_Fast_GET_ITEM(fast_rows, r), "a block's row should be a sequence");
        if (!row) {
            Py_DECREF(fast_rows);
            return -1;
        }
        bad = PySequence_Fast_GET_SIZE(row) != size;
        for (int c = 0; c < size && !bad; c++)
            if (complex_of(PySequence_Fast_GET_ITEM(row, c), &m[r][c]) < 0) bad = -1;
        Py_DECREF(row);
    }
    Py_DECREF(fast_rows);
    if (bad) {
        if (bad > 0) PyErr_Format(PyExc_ValueError, "a block on %d qubits should have %d rows of %d", k, size, size);
        return -1;
    }
    /* offset[r] spreads the bits of row number r over the target qubits. For targets (2, 0), row 1
       maps to 1, row 2 to 4 and row 3 to 5, because targets[0] takes the most significant bit. */
    int offset[DIM];
    for (int r = 0; r < size; r++) {
        offset[r] = 0;
        for (int j = 0; j < k; j++)
            if (r >> (k - 1 - j) & 1) offset[r] |= 1 << t[j];
    }
    for (int i = 0; i < dim; i++) {
        /* i runs over the indices with all target bits clear and all control bits set, so each
           group of size amplitudes is visited once, from its lowest member. */
        if ((i & tmask) || (i & cmask) != cmask) continue;
        /* The group is copied first, as every output row needs all the old values and the results
           go back into the same places. */
        cx v[DIM];
        for (int c = 0; c < size; c++) v[c] = s->a[i | offset[c]];
        for (int r = 0; r < size; r++) {
            cx acc = {0.0, 0.0};
            for (int c = 0; c < size; c++) acc = cadd(acc, cmul(m[r][c], v[c]));
            s->a[i | offset[r]] = acc;
        }
    }
    return 0;
}

/* Runs the instructions of one compact form in order. An error part way leaves the earlier
   instructions applied, so callers give up the whole run_state on -1. */
static int apply_form(run_state *s, PyObject *form) {
    PyObject *fast = PySequence_Fast(form, "a compact form should be a sequence of instructions");
    if (!fast) return -1;
    for (Py_ssize_t k = 0; k < PySequence_Fast_GET_SIZE(fast); k++) {
        PyObject *ins = PySequence_Fast_GET_ITEM(fast, k);
        if (!PyTuple_Check(ins) || PyTuple_GET_SIZE(ins) != 5) {
            PyErr_SetString(PyExc_TypeError, "an instruction should be a tuple of 5 items");
            goto fail;
        }
        long kind = PyLong_AsLong(PyTuple_GET_ITEM(ins, 0));
        if (kind == -1 && PyErr_Occurred()) goto fail;
        /* Waiting blocks come earlier in the program, so they must reach a[] before this
           instruction reads it. */
        if (flush_touched(s, PyTuple_GET_ITEM(ins, 1)) < 0) goto fail;
        if (kind == FORM_CTRL) {
            int q;
            block2 b;
            long cmask = PyLong_AsLong(PyTuple_GET_ITEM(ins, 3));
            if (cmask == -1 && PyErr_Occurred()) goto fail;
            if (qubit_of(PyTuple_GET_ITEM(ins, 2), s->n, &q) < 0 || block_of(PyTuple_GET_ITEM(ins, 4), &b) < 0)
                goto fail;
            /* The bounds are tested on the long, before the cast to int. A control equal to the
               target is rejected here because apply_one would skip every index for it. */
            if (cmask < 0 || cmask >= (1L << s->n) || (cmask >> q & 1)) {
                PyErr_SetString(PyExc_ValueError, "an instruction's controls lie outside the run or on its target");
                goto fail;
            }
            apply_one(s, q, (int)cmask, &b);
        } else if (kind == FORM_BLOCK) {
            if (apply_block(s, PyTuple_GET_ITEM(ins, 2), PyTuple_GET_ITEM(ins, 3), PyTuple_GET_ITEM(ins, 4)) < 0)
                goto fail;
        } else {
            PyErr_Format(PyExc_ValueError, "unknown instruction kind %ld", kind);
            goto fail;
        }
    }
    Py_DECREF(fast);
    return 0;
fail:
    Py_DECREF(fast);
    return -1;
}

/* ---- table gates ------------------------------------------------------------------------------ */

static const double S2 = 0.70710678118654752440;

/* The block of an uncontrolled one-qubit table gate; 1 if found, 0 if the name is no such gate. */
static int table_block(const char *name, const double *p, Py_ssize_t np_, block2 *b) {
    const cx zero = {0.0, 0.0}, one = {1.0, 0.0};
#define SET(a, b_, c, d) (b->m[0] = (a), b->m[1] = (b_), b->m[2] = (c), b->m[3] = (d))
/* A wrong parameter count counts as not found instead of raising, which sends the operation to its
   compact form. */
#define NEED(k) \
    if (np_ != (k)) return 0
    /* The first letter narrows the choice and the comparison inside each case confirms the full
       name, so SWAP enters case S and still returns 0. An empty name matches no case. */
    switch (name[0]) {
    case 'H':
        if (strcmp(name, "H")) return 0;
        NEED(0);
        SET(((cx){S2, 0}), ((cx){S2, 0}), ((cx){S2, 0}), ((cx){-S2, 0}));
        return 1;
    case 'I':
        if (strcmp(name, "I")) return 0;
        NEED(0);
        SET(one, zero, zero, one);
        return 1;
    case 'X':
        if (strcmp(name, "X")) return 0;
        NEED(0);
        SET(zero, one, one, zero);
        return 1;
    case 'Y':
        if (strcmp(name, "Y")) return 0;
        NEED(0);
        SET(zero, ((cx){0, -1}), ((cx){0, 1}), zero);
        return 1;
    case 'Z':
        if (strcmp(name, "Z")) return 0;
        NEED(0);
        SET(one, zero, zero, ((cx){-1, 0}));
        return 1;
    case 'S':
        if (strcmp(name, "S")) return 0;
        NEED(0);
        SET(one, zero, zero, ((cx){0, 1}));
        return 1;
    case 'T':
        if (strcmp(name, "T")) return 0;
        NEED(0);
        SET(one, zero, zero, cexpi(0.25 * Py_MATH_PI));
        return 1;
    case 'R': {
        /* Accepts names of exactly two characters. name[1] is tested first, so name[2] is read
           only when it lies within the string. */
        if (name[1] == '\0' || name[2] != '\0') return 0;
        NEED(1);
        /* Rotations use half the angle: RX(pi) has c = 0 and s = 1, which gives -i times X, not X
           itself. */
        const double c = cos(p[0] / 2), s = sin(p[0] / 2);
        switch (name[1]) {
        case 'X': SET(((cx){c, 0}), ((cx){0, -s}), ((cx){0, -s}), ((cx){c, 0})); return 1;
        case 'Y': SET(((cx){c, 0}), ((cx){-s, 0}), ((cx){s, 0}), ((cx){c, 0})); return 1;
        case 'Z': SET(((cx){c, -s}), zero, zero, ((cx){c, s})); return 1;
        }
        return 0;
    }
    case 'P':
        if (strcmp(name, "P") && strcmp(name, "PHASESHIFT")) return 0;
        NEED(1);
        SET(one, zero, zero, cexpi(p[0]));
        return 1;
    case 'U': {
        if (!strcmp(name, "U1")) {
            NEED(1);
            SET(one, zero, zero, cexpi(p[0]));
            return 1;
        }
        double c, s, phi, lam;
        if (!strcmp(name, "U2")) {
            NEED(2);
            /* U2 is U3 with a first angle of pi/2, whose half has cosine and sine both equal to
               S2. */
            c = s = S2;
            phi = p[0], lam = p[1];
        } else if (!strcmp(name, "U3")) {
            NEED(3);
            c = cos(p[0] / 2), s = sin(p[0] / 2);
            phi = p[1], lam = p[2];
        } else {
            return 0;
        }
        /* Shared by U2 and U3. For U3(pi, 0, pi), c is 0 and s is 1, so m01 = -e^(i pi) = 1 and
           m10 = 1: the X block, up to rounding. */
        const cx el = cexpi(lam), ep = cexpi(phi), epl = cexpi(phi + lam);
        SET(((cx){c, 0}), ((cx){-el.re * s, -el.im * s}), ((cx){ep.re * s, ep.im * s}),
            ((cx){epl.re * c, epl.im * c}));
        return 1;
    }
    }
    return 0;
#undef NEED
#undef SET
}

/* 1 for CNOT/CX (block X under the first qubit), 2 for CZ, 0 otherwise. */
static int controlled_kind(const char *name) {
    if (!strcmp(name, "CNOT") || !strcmp(name, "CX")) return 1;
    if (!strcmp(name, "CZ")) return 2;
    return 0;
}

/* Apply one operation read off its record; 1 done, 0 when it needs its compact form. */
static int apply_record(run_state *s, PyObject *op) {
    /* All references start as NULL so that the single exit can release whichever ones were
       fetched. */
    PyObject *name = NULL, *controls = NULL, *adjoint = NULL, *qubits = NULL, *params = NULL;
    /* Starting at -1 makes any jump to out before done is set report a failure, and the Python
       exception is already set on those paths. */
    int done = -1;
    name = PyObject_GetAttr(op, s_name);
    if (!name) goto out;
    /* text points into storage owned by name, so name must be held until the exit. */
    const char *text = PyUnicode_Check(name) ? PyUnicode_AsUTF8(name) : NULL;
    if (!text) {
        /* A name that cannot be read as UTF-8 is left to the compact form. The exception has to be
           cleared, because returning 0 with one pending would surface it at some unrelated call. */
        PyErr_Clear();
        done = 0;
        goto out;
    }
    if (!(controls = PyObject_GetAttr(op, s_controls)) || !(adjoint = PyObject_GetAttr(op, s_adjoint))) goto out;
    /* A record with extra controls goes to its compact form, since the paths below apply just the
       gate that the name stands for. */
    if (!PyTuple_Check(controls) || PyTuple_GET_SIZE(controls) != 0) {
        done = 0;
        goto out;
    }
    const int dagger = PyObject_IsTrue(adjoint);
    if (dagger < 0) goto out;
    const int ckind = controlled_kind(text);
    if (!(qubits = PyObject_GetAttr(op, s_qubits))) goto out;
    if (!PyTuple_Check(qubits)) {
        done = 0;
        goto out;
    }
    if (ckind) {  /* its own inverse */
        int c, t;
        if (PyTuple_GET_SIZE(qubits) != 2) {
            done = 0;
            goto out;
        }
        if (qubit_of(PyTuple_GET_ITEM(qubits, 0), s->n, &c) < 0 || qubit_of(PyTuple_GET_ITEM(qubits, 1), s->n, &t) < 0)
            goto out;
        if (c == t) {
            PyErr_Format(PyExc_ValueError, "gate %s names a qubit twice", text);
            goto out;
        }
        /* Both qubits are flushed, the control too: a waiting H on the control, for example, does
           not commute with CNOT. The gate itself is applied at once and never waits. */
        flush(s, c);
        flush(s, t);
        const cx zero = {0.0, 0.0}, one = {1.0, 0.0};
        const block2 b = ckind == 1 ? (block2){{zero, one, one, zero}} : (block2){{one, zero, zero, {-1.0, 0.0}}};
        /* The first qubit becomes the control mask. CNOT on (1, 0) in a 2-qubit run has mask 2 and
           swaps amplitudes 2 and 3. */
        apply_one(s, t, 1 << c, &b);
        done = 1;
        goto out;
    }
    if (PyTuple_GET_SIZE(qubits) != 1 || !(params = PyObject_GetAttr(op, s_params))) {
        /* params is still NULL either because the qubit count was not 1, when there is nothing to
           clear, or because the attribute lookup failed, when its exception is dropped in favour
           of the compact form. */
        if (!params) PyErr_Clear();
        done = 0;
        goto out;
    }
    /* The limit of 3 matches the size of angle[]. */
    if (!PyTuple_Check(params) || PyTuple_GET_SIZE(params) > 3) {
        done = 0;
        goto out;
    }
    double angle[3];
    const Py_ssize_t count = PyTuple_GET_SIZE(params);
    for (Py_ssize_t k = 0; k < count; k++) {
        angle[k] = PyFloat_AsDouble(PyTuple_GET_ITEM(params, k));
        /* A parameter that is no real number ends the run with the conversion's exception; it does
           not fall back to the compact form. */
        if (angle[k] == -1.0 && PyErr_Occurred()) goto out;
    }
    block2 b;
    if (!table_block(text, angle, count, &b)) {
        done = 0;
        goto out;
    }
    /* The inverse of a unitary block is its conjugate transpose. m01 is saved because m[1] is
       overwritten before m[2] needs it. For S the lower right entry i becomes -i. */
    if (dagger) {
        const cx m01 = b.m[1];
        b.m[0] = cconj(b.m[0]);
        b.m[1] = cconj(b.m[2]);
        b.m[2] = cconj(m01);
        b.m[3] = cconj(b.m[3]);
    }
    int q;
    if (qubit_of(PyTuple_GET_ITEM(qubits, 0), s->n, &q) < 0) goto out;
    /* The block is only queued here; a[] changes when a later operation or amplitude_list flushes
       the qubit. */
    push(s, q, &b);
    done = 1;
out:
    Py_XDECREF(name);
    Py_XDECREF(controls);
    Py_XDECREF(adjoint);
    Py_XDECREF(qubits);
    Py_XDECREF(params);
    return done;
}

/* ---- module functions ------------------------------------------------------------------------- */

static int start(run_state *s, int n) {
    /* Checked before anything is sized or shifted by n. Both entry points call this before they
       touch the state. */
    if (n < 1 || n > MAX_QUBITS) {
        PyErr_Format(PyExc_ValueError, "the small-run engine takes 1 to %d qubits, got %d", MAX_QUBITS, n);
        return -1;
    }
    s->n = n;
    /* Leaves every amplitude at zero, which is no valid state yet: engine_run then sets amplitude
       0 to 1, and engine_advance overwrites them all. */
    memset(s->a, 0, sizeof s->a);
    memset(s->waiting, 0, sizeof s->waiting);
    return 0;
}

static PyObject *amplitude_list(run_state *s) {
    /* Gates at the end of a program may still be waiting; without this they would be lost from the
       result. */
    for (int q = 0; q < s->n; q++) flush(s, q);
    const int dim = 1 << s->n;
    PyObject *out = PyList_New(dim);
    if (!out) return NULL;
    for (int i = 0; i < dim; i++) {
        PyObject *v = PyComplex_FromDoubles(s->a[i].re, s->a[i].im);
        if (!v) {
            Py_DECREF(out);
            return NULL;
        }
        /* The list takes over the reference to v. Slots not yet filled are NULL, which list
           deallocation accepts, so the error path can simply drop the list. */
        PyList_SET_ITEM(out, i, v);
    }
    return out;
}

/* Each operation is first tried straight from its record, and only a result of 0 leads to the
   compact form. Both routes share one run_state, so blocks queued by records are flushed by the
   forms that touch their qubits. */
static PyObject *engine_run(PyObject *self, PyObject *args) {
    PyObject *ops, *form_of, *skip;
    int n;
    if (!PyArg_ParseTuple(args, "OiOO:run", &ops, &n, &form_of, &skip)) return NULL;
    run_state s;
    if (start(&s, n) < 0) return NULL;
    s.a[0].re = 1.0;
    PyObject *fast = PySequence_Fast(ops, "run takes a sequence of operations");
    if (!fast) return NULL;
    for (Py_ssize_t k = 0; k < PySequence_Fast_GET_SIZE(fast); k++) {
        PyObject *op = PySequence_Fast_GET_ITEM(fast, k);
        /* The type must match exactly; an instance of a subclass of skip is treated as an
           operation. */
        if ((PyObject *)Py_TYPE(op) == skip) continue;
        const int done = apply_record(&s, op);
        if (done < 0) goto fail;
        if (done) continue;
        PyObject *form = PyObject_GetAttr(op, s_tiny);
        if (!form) goto fail;
        /* None marks a form that has not been made yet. It is made once and stored, so a second
           run with the same operation object reuses it. */
        if (form == Py_None) {
            Py_DECREF(form);
            form = PyObject_CallOneArg(form_of, op);
            /* The attribute takes its own reference; the one held here keeps the form alive
               through apply_form and is released after it. */
            if (!form || PyObject_SetAttr(op, s_tiny, form) < 0) {
                Py_XDECREF(form);
                goto fail;
            }
        }
        const int status = apply_form(&s, form);
        Py_DECREF(form);
        if (status < 0) goto fail;
    }
    Py_DECREF(fast);
    return amplitude_list(&s);
fail:
    Py_DECREF(fast);
    return NULL;
}

/* Continues from a given state using compact forms alone. The amplitudes are taken as they are,
   with no check or change of their norm, and the input sequence is not modified. */
static PyObject *engine_advance(PyObject *self, PyObject *args) {
    PyObject *amps, *forms;
    int n;
    if (!PyArg_ParseTuple(args, "OiO:advance", &amps, &n, &forms)) return NULL;
    run_state s;
    if (start(&s, n) < 0) return NULL;
    PyObject *fast = PySequence_Fast(amps, "advance takes a sequence of amplitudes");
    if (!fast) return NULL;
    /* The loop below reads exactly 1 << n items without bounds checks, so the length has to match
       first: 8 amplitudes for 3 qubits. */
    if (PySequence_Fast_GET_SIZE(fast) != (1 << n)) {
        PyErr_Format(PyExc_ValueError, "a state of %d qubits has %d amplitudes, got %zd", n, 1 << n,
                     PySequence_Fast_GET_SIZE(fast));
        Py_DECREF(fast);
        return NULL;
    }
    for (int i = 0; i < (1 << n); i++) {
        if (complex_of(PySequence_Fast_GET_ITEM(fast, i), &s.a[i]) < 0) {
            Py_DECREF(fast);
            return NULL;
        }
    }
    Py_DECREF(fast);
    fast = PySequence_Fast(forms, "advance takes a sequence of compact forms");
    if (!fast) return NULL;
    for (Py_ssize_t k = 0; k < PySequence_Fast_GET_SIZE(fast); k++) {
        if (apply_form(&s, PySequence_Fast_GET_ITEM(fast, k)) < 0) {
            Py_DECREF(fast);
            return NULL;
        }
    }
    Py_DECREF(fast);
    return amplitude_list(&s);
}

/* Takes a sequence of any length, not just up to DIM. An amplitude 0.6 + 0.8i gives 0.36 + 0.64 =
   1, up to rounding. */
static PyObject *engine_squares(PyObject *self, PyObject *amps) {
    PyObject *fast = PySequence_Fast(amps, "squares takes a sequence of amplitudes");
    if (!fast) return NULL;
    const Py_ssize_t size = PySequence_Fast_GET_SIZE(fast);
    PyObject *out = PyList_New(size);
    if (!out) goto fail;
    for (Py_ssize_t i = 0; i < size; i++) {
        cx a;
        PyObject *v;
        if (complex_of(PySequence_Fast_GET_ITEM(fast, i), &a) < 0 || !(v = PyFloat_FromDouble(a.re * a.re + a.im * a.im)))
            goto fail;
        PyList_SET_ITEM(out, i, v);
    }
    Py_DECREF(fast);
    return out;
fail:
    Py_XDECREF(out);
    Py_DECREF(fast);
    return NULL;
}

/* ---- gate records ------------------------------------------------------------------------------
 * The public gate constructors of a known arity fill a record of the operation class directly:
 * every gate of every program pays this. The class and its slot offsets are bound once. */

enum { F_NAME, F_QUBITS, F_PARAMS, F_CONTROLS, F_ADJOINT, F_TOP, F_STEPS, F_TINY, F_COUNT };
/* The order must follow the enum above, since field_offset is filled and read by the same index. */
static const char *const field_names[F_COUNT] = {"name", "qubits", "params", "controls", "adjoint", "top",
                                                 "_steps", "_tiny"};
/* NULL until bind_records succeeds, which is why one and two test it first. field_offset describes
   the layout of this class alone. */
static PyTypeObject *gate_type;
static Py_ssize_t field_offset[F_COUNT];
static PyObject *qubit_index_fn, *empty_tuple;

static PyObject *engine_bind_records(PyObject *self, PyObject *args) {
    PyObject *cls, *index_fn;
    if (!PyArg_ParseTuple(args, "O!O:bind_records", &PyType_Type, &cls, &index_fn)) return NULL;
    /* Offsets are collected in a local array and published only after every field has passed, so a
       failed call keeps the previous binding intact. */
    Py_ssize_t offsets[F_COUNT];
    for (int f = 0; f < F_COUNT; f++) {
        PyObject *d = PyObject_GetAttrString(cls, field_names[f]);
        if (!d) return NULL;
        /* A name in __slots__ appears on the class as a member descriptor of type T_OBJECT_EX.
           set_field writes an object pointer at the raw offset, so any other kind of attribute has
           to be refused. */
        const int ok = Py_IS_TYPE(d, &PyMemberDescr_Type) && ((PyMemberDescrObject *)d)->d_member->type == T_OBJECT_EX;
        if (ok) offsets[f] = ((PyMemberDescrObject *)d)->d_member->offset;
        Py_DECREF(d);
        if (!ok) {
            PyErr_Format(PyExc_TypeError, "bind_records: %s.%s should be a slot", ((PyTypeObject *)cls)->tp_name,
                         field_names[f]);
            return NULL;
        }
    }
    memcpy(field_offset, offsets, sizeof offsets);
    Py_XSETREF(gate_type, (PyTypeObject *)Py_NewRef(cls));
    Py_XSETREF(qubit_index_fn, Py_NewRef(index_fn));
    Py_RETURN_NONE;
}

/* Writes the slot memory directly, bypassing any __setattr__ of the class. It takes a new
   reference to value and releases the old one, which is NULL in a fresh record. */
static inline void set_field(PyObject *obj, int f, PyObject *value) {
    PyObject **slot = (PyObject **)((char *)obj + field_offset[f]);
    Py_XSETREF(*slot, Py_NewRef(value));
}

/* A new reference to the operand as a non-negative int (the Python checks for anything else). */
static PyObject *operand(PyObject *q) {
    /* The exact type test keeps out bool, a subclass of int, so True ends up at the Python check. */
    if (PyLong_CheckExact(q)) {
        int overflow;
        const long v = PyLong_AsLongAndOverflow(q, &overflow);
        /* A positive overflow is still a non-negative int, so 2**70 is returned as it is, while -3
           goes on to the Python check. */
        if (overflow > 0 || (overflow == 0 && v >= 0)) return Py_NewRef(q);
    } else if (!PyBool_Check(q) && Py_TYPE(q)->tp_as_number && Py_TYPE(q)->tp_as_number->nb_index) {
        /* A qubit handle or a numpy integer: its own index when that is a non-negative int;
           anything else goes through the Python checks for their message. */
        PyObject *v = PyNumber_Index(q);
        if (v && PyLong_CheckExact(v)) {
            int overflow;
            const long x = PyLong_AsLongAndOverflow(v, &overflow);
            if (overflow > 0 || (overflow == 0 && x >= 0)) return v;
        }
        Py_XDECREF(v);
        /* The callback must not start with an exception pending from the failed index attempt. */
        PyErr_Clear();
    }
    return PyObject_CallOneArg(qubit_index_fn, q);
}

static PyObject *engine_qubit_tuple(PyObject *self, PyObject *seq) {
    if (!qubit_index_fn) {
        PyErr_SetString(PyExc_TypeError, "qubit_tuple: records are not bound");
        return NULL;
    }
    PyObject *fast = PySequence_Fast(seq, "qubit_tuple takes a sequence of qubits");
    if (!fast) return NULL;
    const Py_ssize_t size = PySequence_Fast_GET_SIZE(fast);
    PyObject *out = PyTuple_New(size);
    for (Py_ssize_t k = 0; out && k < size; k++) {
        PyObject *q = operand(PySequence_Fast_GET_ITEM(fast, k));
        /* Clearing out ends the loop through its condition and makes the function return NULL with
           operand's exception set. */
        if (!q) Py_CLEAR(out);
        else PyTuple_SET_ITEM(out, k, q);
    }
    Py_DECREF(fast);
    return out;
}

static PyObject *new_record(PyObject *name, PyObject *qubits, PyObject *params, PyObject *top) {
    /* Allocates without calling the class's __new__ or __init__. The memory comes zeroed, and each
       field is then filled, because reading an empty slot from Python raises AttributeError. */
    PyObject *g = gate_type->tp_alloc(gate_type, 0);
    if (!g) return NULL;
    set_field(g, F_NAME, name);
    set_field(g, F_QUBITS, qubits);
    set_field(g, F_PARAMS, params);
    set_field(g, F_CONTROLS, empty_tuple);
    set_field(g, F_ADJOINT, Py_False);
    set_field(g, F_TOP, top);
    set_field(g, F_STEPS, Py_None);
    set_field(g, F_TINY, Py_None);
    return g;
}

static PyObject *engine_one(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs < 2 || nargs > 3 || !gate_type) {
        PyErr_SetString(PyExc_TypeError, gate_type ? "one(name, q, params=())" : "one: records are not bound");
        return NULL;
    }
    PyObject *q = operand(args[1]);
    if (!q) return NULL;
    PyObject *qubits = PyTuple_Pack(1, q);
    /* The single qubit also serves as top, the highest index that engine_width reads. Name and
       params are stored exactly as passed in. */
    PyObject *g = qubits ? new_record(args[0], qubits, nargs == 3 ? args[2] : empty_tuple, q) : NULL;
    Py_XDECREF(qubits);
    Py_DECREF(q);
    return g;
}

static PyObject *engine_two(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs < 3 || nargs > 4 || !gate_type) {
        PyErr_SetString(PyExc_TypeError, gate_type ? "two(name, a, b, params=())" : "two: records are not bound");
        return NULL;
    }
    /* If a fails, b stays NULL and the shared exit releases only what exists. */
    PyObject *a = operand(args[1]), *b = a ? operand(args[2]) : NULL, *g = NULL;
    if (!b) goto out;
    /* Compared as Python ints because operand lets through values too large for a long. The result
       also picks top: for (2, 5) the comparison is true and b, 5, is stored. */
    const int cmp = PyObject_RichCompareBool(a, b, Py_LT);
    if (cmp < 0) goto out;
    if (PyObject_RichCompareBool(a, b, Py_EQ) == 1) {
        PyErr_Format(PyExc_ValueError, "gate %S names a qubit twice: [%S, %S]", args[0], a, b);
        goto out;
    }
    PyObject *qubits = PyTuple_Pack(2, a, b);
    if (qubits) {
        g = new_record(args[0], qubits, nargs == 4 ? args[3] : empty_tuple, cmp ? b : a);
        Py_DECREF(qubits);
    }
out:
    Py_XDECREF(a);
    Py_XDECREF(b);
    return g;
}

static PyObject *s_top;

static PyObject *engine_width(PyObject *self, PyObject *ops) {
    PyObject *fast = PySequence_Fast(ops, "width takes a sequence of operations");
    if (!fast) return NULL;
    /* Starting at -1 makes an empty sequence give 0. Tops of 1, 3 and 0 give a width of 4. */
    long top = -1;
    for (Py_ssize_t k = 0; k < PySequence_Fast_GET_SIZE(fast); k++) {
        PyObject *t = PyObject_GetAttr(PySequence_Fast_GET_ITEM(fast, k), s_top);
        const long v = t ? PyLong_AsLong(t) : -1;
        Py_XDECREF(t);
        /* Covers both a failed attribute lookup, where t is NULL, and a top that does not fit a
           long. */
        if (v == -1 && PyErr_Occurred()) {
            Py_DECREF(fast);
            return NULL;
        }
        if (v > top) top = v;
    }
    Py_DECREF(fast);
    return PyLong_FromLong(top + 1);
}

static PyMethodDef engine_methods[] = {
    {"width", engine_width, METH_O, "width(ops): the highest qubit index touched + 1 (0 for no operation)."},
    {"bind_records", engine_bind_records, METH_VARARGS,
     "bind_records(cls, qubit_index): the operation class whose records one and two make, and the check "
     "of an operand that is no plain non-negative int."},
    {"qubit_tuple", engine_qubit_tuple, METH_O,
     "qubit_tuple(seq): the qubits of seq as a tuple of ints (any but a plain non-negative int through "
     "qubit_index)."},
    {"one", (PyCFunction)(void (*)(void))engine_one, METH_FASTCALL,
     "one(name, q, params=()): an uncontrolled, undaggered record of a one-qubit table gate."},
    {"two", (PyCFunction)(void (*)(void))engine_two, METH_FASTCALL,
     "two(name, a, b, params=()): the same for a two-qubit gate (ValueError when a == b)."},
    {"run", engine_run, METH_VARARGS,
     "run(ops, n, form_of, skip): the amplitudes (a list, index bit q for qubit q) of |0...0> after the "
     "gates of ops, items of type skip passed over; form_of(op) makes the compact form of an operation the "
     "engine does not read off its record, kept on the operation as op._tiny."},
    {"squares", engine_squares, METH_O, "squares(amplitudes): the list of their squared magnitudes."},
    {"advance", engine_advance, METH_VARARGS,
     "advance(amplitudes, n, forms): a new amplitude list, the given one after the compact forms."},
    {NULL, NULL, 0, NULL},
};

/* The size of -1 says that the module keeps its state in C globals, here the bound class, its
   offsets and the interned names, so it does not support sub-interpreters. */
static struct PyModuleDef engine_module = {
    PyModuleDef_HEAD_INIT, "_engine", "The state-vector engine of small noiseless runs.", -1, engine_methods,
    NULL, NULL, NULL, NULL,
};

/* The names and the empty tuple are created before the module exists, because its functions use
   them without a check. They are held for the life of the process. */
PyMODINIT_FUNC PyInit__engine(void) {
    s_name = PyUnicode_InternFromString("name");
    s_qubits = PyUnicode_InternFromString("qubits");
    s_params = PyUnicode_InternFromString("params");
    s_controls = PyUnicode_InternFromString("controls");
    s_adjoint = PyUnicode_InternFromString("adjoint");
    s_tiny = PyUnicode_InternFromString("_tiny");
    s_top = PyUnicode_InternFromString("top");
    empty_tuple = PyTuple_New(0);
    if (!s_name || !s_qubits || !s_params || !s_controls || !s_adjoint || !s_tiny || !s_top || !empty_tuple) return NULL;
    return PyModule_Create(&engine_module);
}
