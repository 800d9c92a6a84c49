"""Synthetic inputs for the examples and the demo, made with NumPy and zorvane
(nothing is downloaded): a textured colour picture, AprilTags of several
families, and small pinhole-camera helpers."""

import numpy as np

from zorvane import g3d, imgproc


def textured(height, width, seed=0, shapes=60):
    """A colourful picture with structure at every scale: fractal noise under
    a colormap, overlaid with translucent discs, boxes and triangles."""
    rng = np.random.default_rng(seed)
    field = np.zeros((height, width), np.float64)
    for cell, weight in ((96, 1.0), (48, 0.5), (24, 0.3), (12, 0.2), (6, 0.12)):
        small = rng.uniform(0, 255, (max(height // cell, 2), max(width // cell, 2), 3)).astype(np.uint8)
        field += weight * imgproc.resize(small, (height, width), "bicubic")[:, :, 0]
    field = (field - field.min()) / (np.ptp(field) + 1e-9) * 255
    img = imgproc.apply_colormap(field.astype(np.uint8)[:, :, None], "viridis").astype(np.float64)
    yy, xx = np.mgrid[0:height, 0:width]
    for _ in range(shapes):
        colour = rng.uniform(30, 255, 3)
        cx, cy = rng.uniform(0, width), rng.uniform(0, height)
        r = rng.uniform(0.02, 0.09) * min(height, width)
        kind = rng.integers(3)
        if kind == 0:
            mask = (xx - cx) ** 2 + (yy - cy) ** 2 < r * r
        elif kind == 1:
            a = rng.uniform(0, np.pi)
            u, v = (xx - cx) * np.cos(a) + (yy - cy) * np.sin(a), -(xx - cx) * np.sin(a) + (yy - cy) * np.cos(a)
            mask = (np.abs(u) < r) & (np.abs(v) < r * rng.uniform(0.4, 1.0))
        else:
            pts = np.array([cx, cy]) + rng.uniform(-r, r, (3, 2)) * 1.6
            mask = np.ones_like(xx, bool)
            sign = np.sign(np.cross(pts[1] - pts[0], pts[2] - pts[0])) or 1.0
            for i in range(3):
                p, q = pts[i], pts[(i + 1) % 3]
                mask &= sign * ((q[0] - p[0]) * (yy - p[1]) - (q[1] - p[1]) * (xx - p[0])) >= 0
        img[mask] = 0.25 * img[mask] + 0.75 * colour
    grain = rng.normal(0, 6, (height, width, 1))
    return np.clip(img + grain, 0, 255).astype(np.uint8)


# ---- AprilTags ------------------------------------------------------------------
# A few codes of four built-in families with their cell layout. Each family's
# bits are one quarter of the data cells, repeated under quarter turns, plus a
# centre cell when the bit count is odd.
TAG_FAMILIES = {
    "tag36_h11": dict(width_at_border=8, total_width=10, reversed_border=False,
                      quarter=[(1, 1), (2, 1), (3, 1), (4, 1), (5, 1), (2, 2), (3, 2), (4, 2), (3, 3)],
                      codes={0: 0xd7e00984b, 1: 0xdda664ca7, 2: 0xdc4a1c821, 3: 0xe17b470e9, 4: 0xef91d01b1,
                             5: 0xf429cdd73}),
    "tag25_h9": dict(width_at_border=7, total_width=9, reversed_border=False,
                     quarter=[(1, 1), (2, 1), (3, 1), (4, 1), (2, 2), (3, 2)],
                     codes={0: 0x156f1f4, 1: 0x1f28cd5, 2: 0x16ce32c, 3: 0x1ea379c, 4: 0x1390f89, 5: 0x34fad0}),
    "tagstandard41_h12": dict(width_at_border=5, total_width=9, reversed_border=True,
                              quarter=[(-2, -2), (-1, -2), (0, -2), (1, -2), (2, -2), (3, -2), (4, -2), (5, -2),
                                       (1, 1), (2, 1)],
                              codes={0: 0x1bd8a64ad10, 1: 0x1bdc4f3b2d5, 2: 0x1bdff82b89a, 3: 0x1be3a11be5f,
                                     4: 0x1be74a0c424, 5: 0x1beaf2fc9e9}),
    "tagcircle21_h7": dict(width_at_border=5, total_width=9, reversed_border=True,
                           quarter=[(1, -2), (2, -2), (3, -2), (1, 1), (2, 1)],
                           codes={0: 0x157863, 1: 0x47e28, 2: 0x1383ed, 3: 0x953c, 4: 0xda68b, 5: 0x1cac50}),
}


def tag_bit_cells(name):
    """(x, y) of every code bit, most significant first, relative to the
    inside of the border."""
    fam = TAG_FAMILIES[name]
    last = fam["width_at_border"] - 1
    cells = list(fam["quarter"])
    for _ in range(3):
        cells += [(last - y, x) for x, y in cells[-len(fam["quarter"]):]]
    if name in ("tag25_h9", "tagstandard41_h12", "tagcircle21_h7"):  # odd bit counts: the centre cell
        cells.append((fam["width_at_border"] // 2, fam["width_at_border"] // 2))
    return cells


def tag_cells(name, tag_id):
    """The tag as total_width x total_width cells, 0 black and 255 white."""
    fam = TAG_FAMILIES[name]
    tw, w = fam["total_width"], fam["width_at_border"]
    im = np.zeros((tw, tw), np.uint8)
    ring = w + (0 if fam["reversed_border"] else 2)  # the white square around the black border
    s = (tw - ring) // 2
    im[s, s:s + ring] = im[s + ring - 1, s:s + ring] = 255
    im[s:s + ring, s] = im[s:s + ring, s + ring - 1] = 255
    start = (tw - w) // 2
    cells = tag_bit_cells(name)
    code = fam["codes"][tag_id]
    for i, (x, y) in enumerate(cells):
        if (code >> (len(cells) - 1 - i)) & 1:
            im[y + start, x + start] = 255
    return im


def paste_tag(board, name, tag_id, x, y, footprint):
    """Draws the tag, with a white margin of one cell, into the square of
    `footprint` pixels of the RGB `board` whose top-left corner is (x, y).
    Returns the four corners of its black border square (width_at_border
    cells), clockwise from the top-left."""
    fam = TAG_FAMILIES[name]
    cell = footprint // (fam["total_width"] + 2)
    cells = np.pad(tag_cells(name, tag_id), 1, constant_values=255)
    img = np.kron(cells, np.ones((cell, cell), np.uint8))
    board[y:y + img.shape[0], x:x + img.shape[1]] = img[:, :, None]
    off = (1 + (fam["total_width"] - fam["width_at_border"]) // 2) * cell
    s = cell * fam["width_at_border"]
    x0, y0 = x + off, y + off
    return np.array([[x0, y0], [x0 + s, y0], [x0 + s, y0 + s], [x0, y0 + s]], np.float64)


# ---- cameras ----------------------------------------------------------------------


def intrinsics(f, width, height):
    return np.array([[f, 0, width / 2], [0, f, height / 2], [0, 0, 1.0]])


def rotation(rx, ry, rz):
    """Rotation from angles in radians about x, then y, then z."""
    cx, sx, cy, sy, cz, sz = np.cos(rx), np.sin(rx), np.cos(ry), np.sin(ry), np.cos(rz), np.sin(rz)
    x = np.array([[1, 0, 0], [0, cx, -sx], [0, sx, cx]])
    y = np.array([[cy, 0, sy], [0, 1, 0], [-sy, 0, cy]])
    z = np.array([[cz, -sz, 0], [sz, cz, 0], [0, 0, 1]])
    return z @ y @ x


def project(k, r, t, points):
    """Pixels of world points seen by the camera x_cam = r x_world + t."""
    cam = np.asarray(points, float) @ r.T + t
    uv = cam[:, :2] / cam[:, 2:3]
    return uv * [k[0, 0], k[1, 1]] + [k[0, 2], k[1, 2]]


def angle_deg(r_a, r_b):
    """The angle of the rotation that takes r_b to r_a, in degrees."""
    c = (np.trace(r_a @ r_b.T) - 1) / 2
    return float(np.degrees(np.arccos(np.clip(c, -1.0, 1.0))))


def board_view(board, k, r, t, metres_per_px, size, background):
    """Photographs the planar `board` (its pixel (u, v) is the world point
    (u, v, 0) * metres_per_px) with camera (k, r, t) into an image of
    size = (height, width) over `background`. Returns the picture and the
    board-to-image homography."""
    h = k @ np.column_stack([r[:, 0], r[:, 1], t]) @ np.diag([metres_per_px, metres_per_px, 1.0])
    h /= h[2, 2]
    m = tuple(float(v) for v in h.ravel())
    warped = imgproc.warp_perspective(board, m, size, "bilinear")
    cover = imgproc.warp_perspective(np.full(board.shape, 255, np.uint8), m, size, "bilinear")
    alpha = cover.astype(np.float32) / 255
    out = warped * alpha + background[:size[0], :size[1]] * (1 - alpha)
    return np.clip(out + 0.5, 0, 255).astype(np.uint8), h


def apply_homography(h, pts):
    p = np.column_stack([np.asarray(pts, float), np.ones(len(pts))]) @ np.asarray(h).T
    return p[:, :2] / p[:, 2:3]


def homography_between(src, dst):
    """The homography taking the (N, 2) points src onto dst (direct fit)."""
    h, _ = g3d.find_homography(np.asarray(src, np.float64), np.asarray(dst, np.float64))
    return h
