"""Patch embedding: images (B, C, H, W) to one embedding per non-overlapping
patch, as the input stage of a vision transformer."""

from typing import Callable, List, Optional  # noqa: F401

from pytorvane import nn
from pytorvane.tensor import pad2d
from pytorvane.transformer.classic_layers.format import Format, nchw_to
from pytorvane.utils import to_2tuple
from pytorvane.utils._args import as_int, as_optional_int, check_exact

__all__ = ["PatchEmbed"]


class PatchEmbed(nn.Module):
    """2D Image to Patch Embedding

    A convolution with kernel = stride = ``patch_size`` projects every patch
    onto ``embed_dim`` channels; the (B, E, Gh, Gw) grid is flattened to
    tokens (B, Gh*Gw, E) or given in ``output_fmt`` ("NCHW", "NHWC", "NCL",
    "NLC"), then passed through ``norm_layer(embed_dim)`` when given. With
    ``strict_img_size`` the input must be ``img_size`` square; otherwise its
    sides must be multiples of the patch size, or, with ``dynamic_img_pad``,
    are zero-padded up to the next multiple."""

    output_fmt: Format

    def __init__(self, img_size: Optional[int] = 224, patch_size: int = 16, in_chans: int = 3, embed_dim: int = 768,
                 norm_layer: Optional[Callable] = None, flatten: bool = True, output_fmt: Optional[str] = None,
                 bias: bool = True, strict_img_size: bool = True, dynamic_img_pad: bool = False):
        img_size = as_optional_int(img_size, "img_size")
        patch_size = as_int(patch_size, "patch_size")
        in_chans = as_int(in_chans, "in_chans")
        embed_dim = as_int(embed_dim, "embed_dim")
        flatten = bool(flatten)
        output_fmt = check_exact(output_fmt, str, "output_fmt", allow_none=True)
        bias = bool(bias)
        strict_img_size = bool(strict_img_size)
        dynamic_img_pad = bool(dynamic_img_pad)
        super().__init__()
        self.patch_size = to_2tuple(patch_size)
        if img_size is None:
            self.img_size = None
            self.grid_size = None
            self.num_patches = None
        else:
            self.img_size = to_2tuple(img_size)
            self.grid_size = tuple(s // p for s, p in zip(self.img_size, self.patch_size))
            self.num_patches = self.grid_size[0] * self.grid_size[1]
        if output_fmt is not None:
            self.flatten = False
            self.output_fmt = Format(output_fmt)
        else:
            self.flatten = flatten
            self.output_fmt = Format.NCHW
        self.strict_img_size = strict_img_size
        self.dynamic_img_pad = dynamic_img_pad
        self.proj = nn.Conv2D(in_chans, embed_dim, kernel_size=to_2tuple(patch_size), stride=to_2tuple(patch_size),
                              use_bias=bias)
        self.norm = norm_layer(embed_dim) if norm_layer else nn.Identity()

    def forward(self, x):
        B, C, H, W = x.shape
        ph, pw = self.patch_size
        if self.img_size is not None:
            if self.strict_img_size:
                assert H == self.img_size[0], f"Input height ({H}) doesn't match model ({self.img_size[0]})."
                assert W == self.img_size[1], f"Input width ({W}) doesn't match model ({self.img_size[1]})."
            elif not self.dynamic_img_pad:
                assert H % ph == 0, f"Input height ({H}) should be divisible by patch size ({ph})."
                assert W % pw == 0, f"Input width ({W}) should be divisible by patch size ({pw})."
        if self.dynamic_img_pad:
            pad_h = (ph - H % ph) % ph
            pad_w = (pw - W % pw) % pw
            x = pad2d(x, (0, pad_h, 0, pad_w))
        x = self.proj(x)
        if self.flatten:
            x = x.flatten(2).transpose((1, 2))
        elif self.output_fmt != Format.NCHW:
            x = nchw_to(x, self.output_fmt)
        return self.norm(x)
