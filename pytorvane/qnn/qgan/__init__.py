"""The quantum generative adversarial network on the SDK v3."""
