"""The quantum autoencoder layer ``QAElayer`` (module ``qae``)."""
