"""DPO, reward-model and supervised fine-tuning losses: worked numbers, direct
torch transcriptions (F.cross_entropy for SFT) and where gradients arrive;
importing the package."""

import math
import os
import subprocess
import sys

import pytest

from tests.torch.trl.lm_models import (VOCAB, Recorder, TinyLM, frozen_copy, ids, param_grads, ref_logprobs, torch,
                                       uniform, zero_grads)

from pytorvane.torch.trl.finetune_loss import finetune_loss  # noqa: E402
from pytorvane.torch.trl.preference_loss import preference_loss  # noqa: E402
from pytorvane.torch.trl.reward_objective import reward_objective  # noqa: E402

F = torch.nn.functional

# ---- DPO


def dpo_transcription(policy, ref, chosen, rejected, cmask, rmask, beta=0.1):
    def logps(model, x, mask):
        lp = ref_logprobs(model(x)[:, :-1], x[:, 1:])
        return torch.stack([sum(lp[b, t] for t in range(lp.shape[1]) if mask[b, t + 1] != 0) + 0.0 * lp[b, 0]
                            for b in range(lp.shape[0])])

    pc, pr = logps(policy, chosen, cmask), logps(policy, rejected, rmask)
    with torch.no_grad():
        rc, rr = logps(ref, chosen, cmask), logps(ref, rejected, rmask)
    return -F.logsigmoid(beta * ((pc - rc) - (pr - rr))).mean()


def _answer_mask(B, L, seed, values=(1.0,)):
    m = torch.zeros(B, L, dtype=torch.float64)
    m[:, L // 2:] = torch.tensor(values, dtype=torch.float64)[torch.randint(0, len(values), (B, L - L // 2),
                                                              generator=torch.Generator().manual_seed(seed))]
    m[:, L // 2:] *= (uniform((B, L - L // 2), seed=seed + 1) > 0.2).double()
    return m


@pytest.mark.parametrize("Lc, Lr, values, beta", [(7, 7, (1.0,), 0.1), (8, 5, (1.0, 2.0, 0.5), 0.3),
                                                  (6, 9, (-1.0, 1.0), 1.0)])
def test_dpo_matches_transcription_and_gradients_reach_the_policy_only(Lc, Lr, values, beta):
    policy, ref = TinyLM(31), TinyLM(32)
    chosen, rejected = ids(3, Lc, 1), ids(3, Lr, 2)
    cmask, rmask = _answer_mask(3, Lc, 3, values), _answer_mask(3, Lr, 5, values)
    cmask[0, 0] = 7.0  # position 0 is never scored
    loss = preference_loss(policy, ref, chosen, rejected, cmask, rmask, beta)
    assert loss.dim() == 0
    loss.backward()
    got = param_grads(policy)
    assert all(p.grad is None for p in ref.parameters())
    zero_grads(policy)
    want = dpo_transcription(policy, ref, chosen, rejected, cmask, rmask, beta)
    want.backward()
    torch.testing.assert_close(loss, want, rtol=1e-12, atol=1e-12)
    for g, w in zip(got, param_grads(policy)):
        torch.testing.assert_close(g, w, rtol=1e-10, atol=1e-12)


def test_dpo_model_calls_and_equal_models_give_log_2():
    log = []
    policy = TinyLM(33)
    chosen, rejected, mask = ids(2, 6, 3), ids(2, 6, 4), _answer_mask(2, 6, 5)
    loss = preference_loss(Recorder(policy, log, "policy"), Recorder(frozen_copy(policy), log, "ref"), chosen,
                           rejected, mask, mask)
    assert [(name, arg is x, grad) for (name, arg, grad), x in zip(log, [chosen, rejected] * 2)] == [
        ("policy", True, True), ("policy", True, True), ("ref", True, False), ("ref", True, False)]
    assert loss.item() == pytest.approx(math.log(2), rel=1e-12)


def test_dpo_delta_ten_gives_log_1_plus_e_minus_1():
    """V = 2, one scored token; the reference scores it at log(1/2), the policy the
    rejected answer 10 lower and the chosen one equally."""
    step = math.log(2 * math.exp(10) - 1)  # -log(1 + e^step) = -log 2 - 10

    def ref(x):
        return torch.zeros(x.shape[0], x.shape[1], 2, dtype=torch.float64)

    def policy(x):
        out = ref(x)
        if x[0, 1] == 1:  # the rejected rows
            out[:, 0, 0] = step
        return out

    chosen, rejected = torch.tensor([[0, 0], [1, 0]]), torch.tensor([[0, 1], [0, 1]])
    mask = torch.tensor([[0.0, 1.0], [0.0, 1.0]])
    loss = preference_loss(policy, ref, chosen, rejected, mask, mask)
    assert loss.item() == pytest.approx(math.log(1 + math.exp(-1)), rel=1e-12)


@pytest.mark.parametrize("dtype", [torch.float32, torch.float64])
def test_dpo_empty_batch_gives_a_zero_without_gradient(dtype):
    model = TinyLM(34).to(dtype)
    empty = ids(0, 5, 1)
    loss = preference_loss(model, model, empty, empty, torch.zeros(0, 5), torch.zeros(0, 5))
    assert loss.shape == () and loss.dtype == dtype and loss.item() == 0.0 and not loss.requires_grad


def test_dpo_all_zero_mask_is_a_zero_log_likelihood():
    policy, ref = TinyLM(35), TinyLM(36)
    chosen, rejected = ids(2, 5, 1), ids(2, 5, 2)
    zero = torch.zeros(2, 5)
    got = preference_loss(policy, ref, chosen, rejected, zero, _answer_mask(2, 5, 3))
    torch.testing.assert_close(got, dpo_transcription(policy, ref, chosen, rejected, zero, _answer_mask(2, 5, 3)))


def test_dpo_batch_mismatch_passes_torch_error():
    with pytest.raises(RuntimeError):
        preference_loss(TinyLM(1), TinyLM(2), ids(2, 5, 1), ids(3, 5, 2), torch.ones(2, 5), torch.ones(3, 5))


# ---- reward model


def scores_from_first_token(x):
    """A reward 'model' whose score is the first token id, shape (2B, 1)."""
    return x[:, :1].to(torch.float64)


@pytest.mark.parametrize("chosen, rejected, margin, center, want", [
    (2, 2, None, None, math.log(2)),
    (3, 1, [2.0], None, math.log(2)),  # a met margin is like equal scores
    (1, -1, None, 0.01, math.log(1 + math.exp(-2))),  # centring term 0
    (2, 1, None, 0.01, math.log(1 + math.exp(-1)) + 0.09),
    (2, 1, None, None, math.log(1 + math.exp(-1))),
])
def test_reward_worked_numbers(chosen, rejected, margin, center, want):
    c, r = torch.full((3, 4), chosen), torch.full((3, 4), rejected)
    m = None if margin is None else torch.tensor(margin * 3, dtype=torch.float64)
    loss = reward_objective(scores_from_first_token, c, r, margin=m, center_coef=center)
    assert loss.dim() == 0 and loss.item() == pytest.approx(want, rel=1e-12)


class ScoreModel(TinyLM):
    def __init__(self, seed):
        super().__init__(seed, out=1)

    def forward(self, x):
        return super().forward(x).mean(dim=1, keepdim=True)


@pytest.mark.parametrize("margin, center", [(None, None), (True, 0.05)])
def test_reward_matches_transcription_with_one_forward(margin, center):
    model, log = ScoreModel(41), []
    chosen, rejected = ids(3, 6, 1), ids(3, 6, 2)
    m = uniform((3,), seed=3) if margin else None
    loss = reward_objective(Recorder(model, log, "model"), chosen, rejected, m, center)
    loss.backward()
    got = param_grads(model)
    assert len(log) == 1 and torch.equal(log[0][1], torch.cat([chosen, rejected]))
    zero_grads(model)
    rc, rr = model(chosen).squeeze(-1), model(rejected).squeeze(-1)
    want = -F.logsigmoid(rc - rr - (0 if m is None else m)).mean()
    if center is not None:
        want = want + center * ((rc + rr) ** 2).mean()
    want.backward()
    torch.testing.assert_close(loss, want, rtol=1e-12, atol=1e-12)
    for g, w in zip(got, param_grads(model)):
        torch.testing.assert_close(g, w, rtol=1e-10, atol=1e-12)


def test_reward_length_mismatch_passes_torch_error():
    with pytest.raises(RuntimeError):
        reward_objective(scores_from_first_token, ids(2, 5, 1), ids(2, 4, 2))


# ---- supervised fine-tuning


@pytest.mark.parametrize("ignore_index, ignored", [(-100, 0.3), (0, 0.0), (-1, 0.6)])
@pytest.mark.parametrize("dtype", [torch.float32, torch.float64])
def test_sft_equals_cross_entropy_on_the_shifted_tensors(ignore_index, ignored, dtype):
    model = TinyLM(51).to(dtype)
    x = ids(3, 7, 1)
    labels = ids(3, 7, 2)
    labels[uniform(labels.shape, seed=3) < ignored] = ignore_index
    labels[0, 1] = 1  # at least one counted position
    loss = finetune_loss(model, x, labels, ignore_index=ignore_index)
    loss.backward()
    got = param_grads(model)
    zero_grads(model)
    logits = model(x)
    want = F.cross_entropy(logits[:, :-1].reshape(-1, VOCAB), labels[:, 1:].reshape(-1), ignore_index=ignore_index)
    want.backward()
    assert loss.dtype == want.dtype == dtype
    tol = {"rtol": 1e-5, "atol": 1e-6} if dtype == torch.float32 else {"rtol": 1e-12, "atol": 1e-12}
    torch.testing.assert_close(loss, want, **tol)
    for g, w in zip(got, param_grads(model)):
        torch.testing.assert_close(g, w, **tol)


def test_sft_counts_positions_across_the_batch_and_ignores_the_first_label_and_last_logits():
    logits = uniform((2, 5, VOCAB), seed=4, low=-2, high=2).requires_grad_(True)
    labels = torch.full((2, 5), -100)
    labels[0, 1:4] = torch.tensor([1, 2, 3])
    labels[1, 4] = 5
    loss = finetune_loss(lambda x: logits, None, labels)
    lp = F.log_softmax(logits.detach(), dim=-1)
    want = -(lp[0, 0, 1] + lp[0, 1, 2] + lp[0, 2, 3] + lp[1, 3, 5]) / 4  # mean over 4, not of two means
    torch.testing.assert_close(loss, want, rtol=1e-12, atol=1e-12)
    loss.backward()
    assert torch.count_nonzero(logits.grad[:, -1]) == 0
    labels[:, 0] = 3
    assert finetune_loss(lambda x: logits, None, labels).item() == loss.item()


@pytest.mark.parametrize("labels", [torch.tensor([[4]]), torch.tensor([[4, -100, -100], [-100, -100, -100]])])
def test_sft_without_counted_positions_is_a_zero_without_gradient(labels):
    logits = uniform(tuple(labels.shape) + (VOCAB,), seed=5).requires_grad_(True)
    loss = finetune_loss(lambda x: logits, None, labels)
    assert loss.shape == () and loss.item() == 0.0 and loss.dtype == torch.float64 and not loss.requires_grad


def test_sft_argument_errors():
    with pytest.raises(TypeError):
        finetune_loss(TinyLM(1), ids(1, 3, 1))
    with pytest.raises(TypeError):
        finetune_loss(TinyLM(1), ids(1, 3, 1), ids(1, 3, 1), -100, 5)
    with pytest.raises((RuntimeError, IndexError)):
        finetune_loss(lambda x: torch.zeros(1, 3, VOCAB), None, torch.tensor([[0, VOCAB, 1]]))


# ---- the package


def test_package_exposes_the_five_modules_and_loads_only_on_request():
    import pytorvane.torch.trl as trl

    for name in ("policy_clip_loss", "group_policy_loss", "preference_loss", "reward_objective", "finetune_loss"):
        module = getattr(trl, name)
        assert module.__name__ == f"pytorvane.torch.trl.{name}" and callable(getattr(module, name))
    assert callable(trl.policy_clip_loss.gae_advantage) and callable(trl.group_policy_loss.grpo_advantage)
    code = "import sys, pytorvane, pytorvane.torch; print(any(m.startswith('pytorvane.torch.trl') for m in sys.modules))"
    repo = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
    out = subprocess.run([sys.executable, "-c", code], cwd=repo, capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "False"
