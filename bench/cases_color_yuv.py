"""YCbCr, YUV buffer decoding, Bayer demosaicing and colormaps against OpenCV."""

import cv2
import numpy as np

import zorvane
from harness import Case

ip = zorvane.imgproc


def cases():
    rng = np.random.default_rng(0)
    out = []
    for w, h in ((1920, 1080), (3840, 2160)):
        nv12 = rng.integers(0, 256, w * h * 3 // 2, dtype=np.uint8)
        nv12_2d = nv12.reshape(h * 3 // 2, w)
        out.append(Case(f"rgb_from_nv12 {w}x{h}", lambda b=nv12, w=w, h=h: ip.rgb_from_nv12(b, w, h),
                        {"cv2.cvtColor(YUV2RGB_NV12)": lambda b=nv12_2d: cv2.cvtColor(b, cv2.COLOR_YUV2RGB_NV12)}))
        yuyv = rng.integers(0, 256, w * h * 2, dtype=np.uint8)
        yuyv_3d = yuyv.reshape(h, w, 2)
        out.append(Case(f"rgb_from_yuyv {w}x{h}", lambda b=yuyv, w=w, h=h: ip.rgb_from_yuyv(b, w, h),
                        {"cv2.cvtColor(YUV2RGB_YUYV)": lambda b=yuyv_3d: cv2.cvtColor(b, cv2.COLOR_YUV2RGB_YUYV)}))
    mosaic = rng.integers(0, 256, (1080, 1920), dtype=np.uint8)
    mosaic3 = mosaic[..., None]
    out.append(Case("rgb_from_bayer rggb 1920x1080", lambda: ip.rgb_from_bayer(mosaic3, "rggb"),
                    {"cv2.cvtColor(BayerBG2RGB)": lambda: cv2.cvtColor(mosaic, cv2.COLOR_BayerBG2RGB)}))
    gray = rng.integers(0, 256, (1080, 1920), dtype=np.uint8)
    gray3 = gray[..., None]
    out.append(Case("apply_colormap jet 1920x1080", lambda: ip.apply_colormap(gray3, "jet"),
                    {"cv2.applyColorMap(JET)": lambda: cv2.applyColorMap(gray, cv2.COLORMAP_JET)}))
    for w, h in ((3840, 2160), (640, 480)):  # above and below the strip threshold
        rgb = rng.integers(0, 256, (h, w, 3), dtype=np.uint8)
        out.append(Case(f"ycbcr_from_rgb u8 {w}x{h}", lambda a=rgb: ip.ycbcr_from_rgb(a),
                        {"cv2.cvtColor(RGB2YCrCb)": lambda a=rgb: cv2.cvtColor(a, cv2.COLOR_RGB2YCrCb)}))
    return out
