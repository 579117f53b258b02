"""Language-model training losses on torch: PPO (with generalised advantage
estimation), GRPO, DPO, the pairwise reward-model loss and supervised
fine-tuning. Importing this package imports torch."""

from pytorvane._install_hints import optional_import_hint

with optional_import_hint():
    from pytorvane.torch.trl import (finetune_loss, group_policy_loss, policy_clip_loss, preference_loss,
                                     reward_objective)

__all__ = ["policy_clip_loss", "group_policy_loss", "preference_loss", "reward_objective", "finetune_loss"]
