"""Patch-wise quantum convolution with random circuits."""
