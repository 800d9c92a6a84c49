"""make demo: a tour of every family of the library on generated inputs,
writing annotated pictures (PNG, written with zorvane) and printing what each
step recovered against the known truth.

    python scripts/demo.py [--quick] [--out DIRECTORY]

--quick runs smaller scenes into a temporary directory (used by `make test`).
"""

import argparse
import pathlib
import sys
import tempfile
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "examples"))

try:
    import zorvane
    from zorvane import apriltag, augmentations, features, g3d, imgproc, io, pipeline
    from zorvane.image import Image, ImageSize
except ImportError as exc:  # the extension is built by `make build`
    sys.exit(f"zorvane is not built: {exc}")

import drawing as D  # noqa: E402
import scenes as S  # noqa: E402

FAMILY_COLOURS = {"tag36_h11": D.CYAN, "tag25_h9": D.YELLOW, "tagstandard41_h12": D.MAGENTA,
                  "tagcircle21_h7": D.ORANGE}


class Tour:
    def __init__(self, out_dir, quick):
        self.out_dir = out_dir
        self.quick = quick
        self.pictures = []
        self.failures = []

    def save(self, name, img):
        path = self.out_dir / name
        io.write_image_png_u8(str(path), np.ascontiguousarray(img), "rgb")
        self.pictures.append(path)
        return path

    def check(self, ok, what):
        """Records a result that is off against the truth (the run goes on)."""
        if not ok:
            self.failures.append(what)
            print(f"  !! {what}")


def label(img, xy, words, colour, scale=2):
    D.text(img, xy, words, colour, scale, background=(0, 0, 0))


# ---- AprilTags -------------------------------------------------------------------


def apriltags(tour):
    print("AprilTags: four families on a board photographed at an angle")
    names = list(S.TAG_FAMILIES)
    pitch = 270  # board pixels, 1 mm each
    board = np.full((2 * pitch + 60, 4 * pitch + 60, 3), 235, np.uint8)
    board = (board * 0.85 + S.textured(*board.shape[:2], seed=5, shapes=0) * 0.15).astype(np.uint8)
    truth = []  # (family, id, corners of the border square on the board)
    for k, name in enumerate(names):
        for j in range(2):
            tag_id = (3 * k + 2 * j) % 6
            corners = S.paste_tag(board, name, tag_id, 40 + pitch * k, 40 + pitch * j, pitch - 30)
            truth.append((name, tag_id, corners))
    scale = 0.5 if tour.quick else 1.0
    h, w = int(800 * scale), int(1280 * scale)
    k = S.intrinsics(1000 * scale, w, h)
    metres = 0.001
    r = S.rotation(np.radians(-38), np.radians(22), np.radians(8))
    centre = np.array([board.shape[1] / 2, board.shape[0] / 2, 0.0]) * metres
    t = np.array([0.0, 0.05, 1.25]) - r @ centre
    desk = (S.textured(h, w, seed=9) * 0.55).astype(np.uint8)
    photo, hom = S.board_view(board, k, r, t, metres, (h, w), desk)

    kinds = [apriltag.TagFamilyKind(n) for n in names]
    decoder = apriltag.AprilTagDecoder(apriltag.DecodeTagsConfig(kinds), ImageSize(w, h))
    gray = imgproc.gray_from_rgb(photo)
    start = time.perf_counter()
    found = decoder.decode(np.ascontiguousarray(gray.reshape(h, w, 1)))
    ms = (time.perf_counter() - start) * 1e3
    print(f"  detected {len(found)} of {len(truth)} tags in {ms:.1f} ms")
    tour.check(len(found) == len(truth), f"AprilTags: {len(found)} of {len(truth)} found")

    picture = photo.copy()
    for det in found:
        name = det.tag_family_kind.name
        corners = np.asarray(det.quad.corners, float)
        colour = FAMILY_COLOURS.get(name, D.WHITE)
        match = [c for n, i, c in truth if n == name and i == det.id]
        D.polyline(picture, corners, colour, width=max(2, int(3 * scale)))
        if not match:
            tour.check(False, f"AprilTag {name} {det.id}: not in the scene")
            continue
        tag_size = (match[0][1, 0] - match[0][0, 0]) * metres  # the black border square
        best, _ = det.estimate_pose(k[0, 0], k[1, 1], k[0, 2], k[1, 2], tag_size)
        rot = np.reshape(best.rotation, (3, 3))
        trans = np.asarray(best.translation, float)
        t_true = r @ np.append(match[0].mean(axis=0) * metres, 0.0) + t
        err_t = np.linalg.norm(trans - t_true) * 1000
        err_r = S.angle_deg(rot, r)
        print(f"  {name:<18} id {det.id}: hamming {det.hamming}, pose error {err_r:.2f} deg, {err_t:.1f} mm"
              f" at {np.linalg.norm(t_true):.2f} m")
        tour.check(err_r < 3 and err_t < 30, f"AprilTag {name} {det.id}: pose off by {err_r:.2f} deg, "
                                             f"{err_t:.1f} mm")
        # Pose axes, half a tag long: x red, y green, z (into the tag) blue.
        axes = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1]]) * tag_size / 2
        px = S.project(k, rot, trans, axes)
        for end, c in zip(px[1:], (D.RED, D.GREEN, D.BLUE)):
            D.line(picture, px[0], end, c, width=max(2, int(4 * scale)))
        D.circle(picture, corners[0], 4 * scale + 2, colour, filled=True)
        short = name.replace("tagstandard", "std").replace("tagcircle", "circ").replace("tag", "")
        top = corners[np.argmin(corners[:, 1])]
        label(picture, (top[0] - 30 * scale, top[1] - 26 * scale), f"{short} #{det.id}", colour,
              2 if not tour.quick else 1)
    ts = 1 if tour.quick else 2
    picture = D.titled(picture, f"AprilTags: {len(found)} of {len(truth)} detected, pose from each tag", ts)
    picture = D.captioned(picture, "outline: detected border   dot: first corner   "
                                   "axes: x red, y green, z blue (into the tag)", ts)
    return tour.save("apriltags.png", picture)


# ---- features and matching -----------------------------------------------------------


def homography_error(h_est, h_true, width, height):
    """Mean and largest distance, in pixels, between where the two homographies
    send a grid of points over the first image."""
    gx, gy = np.meshgrid(np.linspace(0, width - 1, 9), np.linspace(0, height - 1, 7))
    grid = np.column_stack([gx.ravel(), gy.ravel()])
    d = np.linalg.norm(S.apply_homography(h_est, grid) - S.apply_homography(h_true, grid), axis=1)
    return d.mean(), d.max()


def match_panel(view_a, view_b, pts_a, pts_b, inliers, h_est, h_true, scale, rng, shown=(25, 70)):
    """The two views side by side with the matches drawn: inliers green,
    outliers red (a sample of each), and the first view's outline sent into
    the second by the truth (white) and by the estimate (yellow)."""
    gap = 12
    w = view_a.shape[1] + gap
    panel = D.hstack([D.rgb(view_a), D.rgb(view_b)], gap=gap)
    panel = (panel * 0.7).astype(np.uint8)
    idx_in, idx_out = np.flatnonzero(inliers), np.flatnonzero(~inliers)
    for idx, colour, n in ((idx_out, D.RED, shown[0]), (idx_in, D.GREEN, shown[1])):
        pick = rng.choice(idx, min(len(idx), n), replace=False) if len(idx) else idx
        for i in pick:
            a, b = pts_a[i], pts_b[i] + [w, 0]
            D.line(panel, a, b, colour, width=1 + scale)
            D.circle(panel, a, 3 + scale, colour, width=1 + scale)
            D.circle(panel, b, 3 + scale, colour, width=1 + scale)
    h, ww = view_a.shape[:2]
    outline = np.array([[0, 0], [ww - 1, 0], [ww - 1, h - 1], [0, h - 1]], float)
    D.polyline(panel, S.apply_homography(h_true, outline) + [w, 0], D.WHITE, width=2 + scale)
    D.polyline(panel, S.apply_homography(h_est, outline) + [w, 0], D.YELLOW, width=1 + scale)
    return panel


def features_and_matching(tour):
    print("Features: ORB and SIFT matches between a picture and a warped copy")
    f = 1 if tour.quick else 2
    h, w = 240 * f, 320 * f
    view_a = S.textured(h, w, seed=3)
    # The second view: a known homography (turn, zoom, perspective) and a
    # change of exposure.
    c = np.array([[1, 0, w / 2], [0, 1, h / 2], [0, 0, 1]])
    a = np.radians(18)
    turn = np.array([[np.cos(a), -np.sin(a), 0], [np.sin(a), np.cos(a), 0], [0, 0, 1]])
    persp = np.array([[0.9, 0.05, 0], [0.0, 0.85, 0], [0.25 / w, 0.15 / h, 1]])
    h_true = c @ turn @ persp @ np.linalg.inv(c)
    h_true /= h_true[2, 2]
    view_b = imgproc.warp_perspective(view_a, tuple(h_true.ravel()), (h, w), "bilinear")
    view_b = imgproc.adjust_brightness(view_b, 0.08)
    gray_a, gray_b = imgproc.gray_from_rgb(view_a)[:, :, 0], imgproc.gray_from_rgb(view_b)[:, :, 0]
    rng = np.random.default_rng(0)
    rows = []

    t0 = time.perf_counter()
    orb_a = features.orb_detect_and_compute(gray_a, 1000)
    orb_b = features.orb_detect_and_compute(gray_b, 1000)
    pairs = features.match_descriptors(orb_a.descriptors, orb_b.descriptors, cross_check=True, max_ratio=0.85)
    ms = (time.perf_counter() - t0) * 1e3
    pts_a = orb_a.keypoints_xy[pairs[:, 0]].astype(np.float64)
    pts_b = orb_b.keypoints_xy[pairs[:, 1]].astype(np.float64)
    rows.append(("ORB", orb_a.n, orb_b.n, pts_a, pts_b, ms))

    t0 = time.perf_counter()
    sift = imgproc.Sift(n_features=800 * f)
    kps_a, desc_a = sift.detect_and_compute(gray_a.reshape(h, w, 1).astype(np.float32))
    kps_b, desc_b = sift.detect_and_compute(gray_b.reshape(h, w, 1).astype(np.float32))
    pairs = sift.match(desc_a, desc_b)
    ms = (time.perf_counter() - t0) * 1e3
    xy_a = np.array([[k.x, k.y] for k in kps_a], np.float64)
    xy_b = np.array([[k.x, k.y] for k in kps_b], np.float64)
    rows.append(("SIFT", len(kps_a), len(kps_b), xy_a[pairs[:, 0]], xy_b[pairs[:, 1]], ms))

    panels = []
    for name, n_a, n_b, pa, pb, ms in rows:
        h_est, mask = g3d.find_homography(pa, pb, method=8, ransac_threshold=2.0, seed=0)
        inl = mask.astype(bool)
        mean, worst = homography_error(h_est, h_true, w, h)
        print(f"  {name:<4}: {n_a} and {n_b} keypoints, {len(pa)} matches, {inl.sum()} RANSAC inliers "
              f"({ms:.0f} ms); homography error {mean:.2f} px mean, {worst:.2f} px worst")
        # ORB keypoints sit on the pixel grid of their pyramid level.
        tour.check(worst < (5.0 if name == "ORB" else 2.0), f"{name} homography off by {worst:.2f} px")
        panel = match_panel(view_a, view_b, pa, pb, inl, h_est, h_true, f - 1, rng)
        panels.append(D.titled(panel, f"{name}: {len(pa)} matches, {inl.sum()} inliers, homography "
                                      f"error {mean:.2f} px mean / {worst:.2f} px worst", f))
    picture = D.vstack(panels)
    picture = D.captioned(picture, "green: RANSAC inliers, red: outliers (a sample of each)   white: true "
                                   "outline   yellow: recovered outline", f)
    return tour.save("features_matching.png", picture)


# ---- two-view geometry and PnP ---------------------------------------------------------


def room(rng, n):
    """Points on three walls and a floor of a room, seen from near its middle."""
    u, v = rng.uniform(-1, 1, n), rng.uniform(-1, 1, n)
    wall = rng.integers(0, 4, n)
    pts = np.empty((n, 3))
    pts[wall == 0] = np.column_stack([u * 3, v * 1.5, np.full(n, 6.0)])[wall == 0]       # far wall
    pts[wall == 1] = np.column_stack([np.full(n, -3.0), v * 1.5, 4.5 + u * 1.5])[wall == 1]  # left wall
    pts[wall == 2] = np.column_stack([np.full(n, 3.0), v * 1.5, 4.5 + u * 1.5])[wall == 2]   # right wall
    pts[wall == 3] = np.column_stack([u * 3, np.full(n, 1.5), 4.5 + v * 1.5])[wall == 3]     # floor
    return pts


def in_view(k, r, t, pts, size):
    uv = S.project(k, r, t, pts)
    return (uv[:, 0] >= 0) & (uv[:, 0] < size[1]) & (uv[:, 1] >= 0) & (uv[:, 1] < size[0])


def observe(rng, k, r, t, pts, noise, outliers, size):
    uv = S.project(k, r, t, pts) + rng.normal(0, noise, (len(pts), 2))
    bad = rng.random(len(pts)) < outliers
    uv[bad] = rng.uniform([0, 0], [size[1], size[0]], (bad.sum(), 2))
    return uv, bad


ROOM_EDGES = [((-3, -1.5, 3), (-3, -1.5, 6)), ((3, -1.5, 3), (3, -1.5, 6)), ((-3, 1.5, 3), (-3, 1.5, 6)),
              ((3, 1.5, 3), (3, 1.5, 6)), ((-3, -1.5, 6), (3, -1.5, 6)), ((-3, 1.5, 6), (3, 1.5, 6)),
              ((-3, -1.5, 6), (-3, 1.5, 6)), ((3, -1.5, 6), (3, 1.5, 6)), ((-3, 1.5, 3), (3, 1.5, 3))]


def view_panel(size, k, poses, observed, inliers, predicted, title, scale):
    """One camera's view of the room: its edges as seen from each of `poses`
    ((rotation, translation, colour)), the observed points (inliers green,
    outliers red) and where the recovered pose puts them (white crosses)."""
    panel = np.empty((size[0], size[1], 3), np.uint8)
    panel[:] = (22, 24, 30)
    for r, t, colour in poses:
        for a, b in ROOM_EDGES:
            pa, pb = S.project(k, r, t, np.array([a, b], float))
            D.line(panel, pa, pb, colour, width=1 + scale)
    for o, good in zip(observed, inliers):
        D.circle(panel, o, 3 + scale, D.GREEN if good else D.RED, width=1 + scale // 2)
    for p in predicted:
        D.cross(panel, p, 1 + scale, D.WHITE, width=1)
    return D.titled(panel, title, 1 + scale // 2)


def two_view_and_pnp(tour):
    print("Geometry: relative pose of two views and PnP on a synthetic room")
    rng = np.random.default_rng(7)
    size = (480, 640) if not tour.quick else (240, 320)
    k = S.intrinsics(size[1] * 0.8, size[1], size[0])
    room_pts = room(rng, 1200 if not tour.quick else 600)
    r1, t1 = np.eye(3), np.zeros(3)
    r2 = S.rotation(np.radians(2), np.radians(-9), np.radians(1.5))
    c2 = np.array([0.6, -0.1, 0.3])  # second camera centre, in the first camera's frame
    t2 = -r2 @ c2
    pts = room_pts[in_view(k, r1, t1, room_pts, size) & in_view(k, r2, t2, room_pts, size)]
    p1, bad1 = observe(rng, k, r1, t1, pts, 0.5, 0.0, size)
    p2, bad2 = observe(rng, k, r2, t2, pts, 0.5, 0.25, size)
    t0 = time.perf_counter()
    pose = g3d.two_view_estimate(p1, p2, k, solver="essential_5pt", seed=0)
    ms = (time.perf_counter() - t0) * 1e3
    err_r = S.angle_deg(pose.rotation, r2)
    t_dir = t2 / np.linalg.norm(t2)
    err_t = np.degrees(np.arccos(np.clip(np.dot(pose.translation, t_dir), -1, 1)))
    print(f"  two-view ({pose.model_type}, {ms:.0f} ms): {pose.inlier_count} of {len(pts)} inliers "
          f"({int(bad2.sum())} outliers planted); rotation error {err_r:.3f} deg, "
          f"translation direction error {err_t:.2f} deg")
    tour.check(err_r < 1 and err_t < 5, f"two-view pose off by {err_r:.3f} deg / {err_t:.2f} deg")
    # Triangulated points, scaled to the true baseline, against the truth.
    baseline = np.linalg.norm(c2)
    tri = np.asarray(pose.points3d) * baseline
    truth = pts[np.asarray(pose.inlier_indices)]
    err_p = np.median(np.linalg.norm(tri - truth, axis=1) / truth[:, 2])
    print(f"  {len(tri)} points triangulated: median error {err_p * 100:.1f}% of their depth (baseline "
          f"{baseline:.2f} m, depths {truth[:, 2].min():.1f} to {truth[:, 2].max():.1f} m, scale from the truth)")
    r_est, t_est = np.asarray(pose.rotation), np.asarray(pose.translation) * baseline
    pred2 = S.project(k, r_est, t_est, tri)
    ps = 0 if tour.quick else 2
    panel_2v = view_panel(size, k, [(r2, t2, D.GRAY), (r_est, t_est, D.YELLOW)], p2,
                          np.asarray(pose.inliers).astype(bool), pred2,
                          f"Two views, second camera: {pose.inlier_count} inliers\n"
                          f"rotation error {err_r:.2f} deg, direction error {err_t:.2f} deg", ps)

    # A third camera locates itself in the room from 3-D to 2-D matches.
    r3 = S.rotation(np.radians(-6), np.radians(14), np.radians(-3))
    c3 = np.array([-0.8, 0.2, 0.9])
    t3 = -r3 @ c3
    pts = room_pts[in_view(k, r3, t3, room_pts, size)]
    p3, bad3 = observe(rng, k, r3, t3, pts, 0.7, 0.3, size)
    t0 = time.perf_counter()
    r_pnp, t_pnp, mask, count = g3d.solve_pnp_ransac(pts, p3, k, threshold=3.0, seed=0)
    ms = (time.perf_counter() - t0) * 1e3
    err_r = S.angle_deg(np.asarray(r_pnp), r3)
    err_c = np.linalg.norm(-np.asarray(r_pnp).T @ np.asarray(t_pnp) - c3) * 1000
    print(f"  PnP ({ms:.0f} ms): {count} of {len(pts)} inliers ({int(bad3.sum())} outliers planted); rotation "
          f"error {err_r:.3f} deg, camera position error {err_c:.1f} mm")
    tour.check(err_r < 0.5 and err_c < 50, f"PnP pose off by {err_r:.3f} deg / {err_c:.1f} mm")
    inl = np.asarray(mask).astype(bool)
    pred3 = S.project(k, np.asarray(r_pnp), np.asarray(t_pnp), pts[inl])
    panel_pnp = view_panel(size, k, [(r3, t3, D.GRAY), (np.asarray(r_pnp), np.asarray(t_pnp), D.YELLOW)], p3, inl,
                           pred3, f"PnP, a third camera: {count} inliers\n"
                                  f"rotation error {err_r:.3f} deg, position error {err_c:.1f} mm", ps)
    picture = D.hstack([panel_2v, panel_pnp])
    picture = D.captioned(picture, "room edges: true pose gray, recovered yellow   circles: observed points, "
                                   "green inlier, red outlier\nwhite crosses: the points as the recovered pose "
                                   "sees them (two views: triangulated; scale from the truth)", 1 + ps // 2)
    return tour.save("two_view_pnp.png", picture)


# ---- bundle adjustment and ICP ---------------------------------------------------------


def rms(residuals):
    return float(np.sqrt(np.mean(np.sum(np.square(residuals), axis=1))))


def ba_residuals(k, rots, trans, pts, obs):
    cams, ids = obs[:, 0].astype(int), obs[:, 1].astype(int)
    out = np.empty((len(obs), 2))
    for c in np.unique(cams):
        sel = cams == c
        out[sel] = S.project(k, rots[c], trans[c], pts[ids[sel]]) - obs[sel, 2:]
    return out


def residual_panel(size, k, rots, trans, pts, obs, cam, title, gain, scale):
    """One camera's observations (dots) with their reprojection residuals
    drawn `gain` times longer."""
    panel = np.empty((size[0], size[1], 3), np.uint8)
    panel[:] = (22, 24, 30)
    sel = obs[:, 0] == cam
    res = ba_residuals(k, rots, trans, pts, obs[sel])
    for (u, v), d in zip(obs[sel, 2:], res):
        D.line(panel, (u, v), (u + gain * d[0], v + gain * d[1]), D.ORANGE, width=1 + scale)
        D.circle(panel, (u, v), 2 + scale, D.CYAN, filled=True)
    return D.titled(panel, title, 1 + scale)


def bundle_adjustment_and_icp(tour):
    print("Optimisation: bundle adjustment of a camera ring, ICP of two point clouds")
    rng = np.random.default_rng(11)
    size = (360, 480) if not tour.quick else (240, 320)
    k = S.intrinsics(size[1] * 1.3, size[1], size[0])
    n_cams, n_pts = (6, 150) if not tour.quick else (4, 60)
    rots, trans = [], []
    for i in range(n_cams):
        a = np.radians(-40 + 80 * i / (n_cams - 1))
        r = S.rotation(0.0, a, 0.0)
        c = np.array([6 * np.sin(a), 0.3 * np.cos(3 * a), -6 * np.cos(a)])
        rots.append(r)
        trans.append(-r @ c)
    rots, trans = np.array(rots), np.array(trans)
    pts = rng.uniform(-1.2, 1.2, (n_pts, 3))
    obs = np.array([[c, j, *uv] for c in range(n_cams)
                    for j, uv in enumerate(S.project(k, rots[c], trans[c], pts) + rng.normal(0, 0.5, (n_pts, 2)))])
    # A start a few degrees and centimetres off, as after chaining pairwise poses.
    rots0, trans0 = rots.copy(), trans.copy()
    for i in range(2, n_cams):
        rots0[i] = S.rotation(*rng.normal(0, 0.015, 3)) @ rots[i]
        trans0[i] = trans[i] + rng.normal(0, 0.08, 3)
    pts0 = pts + rng.normal(0, 0.05, pts.shape)
    before = rms(ba_residuals(k, rots0, trans0, pts0, obs))
    t0 = time.perf_counter()
    rots1, trans1, pts1, iters, converged = g3d.bundle_adjust(rots0, trans0, pts0, obs, k, fixed_pose_indices=[0, 1],
                                                               max_iterations=20, solver="schur")
    ms = (time.perf_counter() - t0) * 1e3
    after = rms(ba_residuals(k, rots1, trans1, pts1, obs))
    err_pts = np.median(np.linalg.norm(pts1 - pts, axis=1)) * 1000
    print(f"  bundle adjustment ({n_cams} cameras, {n_pts} points, {len(obs)} observations, {ms:.0f} ms): "
          f"reprojection RMS {before:.2f} px -> {after:.2f} px in {iters} iterations (converged: {converged}); "
          f"median point error {err_pts:.1f} mm (the pixels carry {np.sqrt(0.5):.2f} px RMS of noise)")
    tour.check(after < 0.8, f"bundle adjustment left {after:.2f} px RMS")
    cam = n_cams - 1
    ps = 0 if tour.quick else 1
    ba_before = residual_panel(size, k, rots0, trans0, pts0, obs, cam, f"BA before: RMS {before:.2f} px", 5, ps)
    ba_after = residual_panel(size, k, rots1, trans1, pts1, obs, cam, f"BA after: RMS {after:.2f} px", 5, ps)

    # ICP: a scan of a wavy surface, and a second scan of it turned and
    # shifted, with some stray points.
    n = 1500 if not tour.quick else 600
    xy = rng.uniform(-1, 1, (n, 2))
    target = np.column_stack([xy, 0.25 * np.sin(3 * xy[:, 0]) * np.cos(2 * xy[:, 1])])
    r_true = S.rotation(np.radians(6), np.radians(-4), np.radians(12))
    t_true = np.array([0.12, -0.08, 0.05])
    source = (target - t_true) @ r_true + rng.normal(0, 0.003, target.shape)  # target = r source + t
    source = np.vstack([source, rng.uniform(-1, 1, (40, 3)) + [0, 0, 1.5]])
    nearest = lambda a, b: np.sqrt(np.min(((a[:, None, :] - b[None, :, :]) ** 2).sum(axis=2), axis=1))  # noqa: E731
    start = np.sqrt(np.median(nearest(source[:n], target) ** 2))
    t0 = time.perf_counter()
    res = g3d.icp_vanilla(source, target, np.eye(3), np.zeros(3), g3d.ICPConvergenceCriteria(50, 1e-6))
    ms = (time.perf_counter() - t0) * 1e3
    err_r = S.angle_deg(np.asarray(res.rotation), r_true)
    err_t = np.linalg.norm(np.asarray(res.translation) - t_true) * 1000
    print(f"  ICP ({len(source)} points onto {n}, {ms:.0f} ms): median nearest distance {start * 1000:.1f} mm -> "
          f"RMSE {res.rmse * 1000:.1f} mm in {res.num_iterations} iterations; rotation error {err_r:.3f} deg, "
          f"translation error {err_t:.1f} mm")
    tour.check(err_r < 0.5 and err_t < 10, f"ICP off by {err_r:.3f} deg / {err_t:.1f} mm")
    moved = source @ np.asarray(res.rotation).T + np.asarray(res.translation)
    limits = (np.array([-1.3, -1.3]), np.array([1.3, 1.3]))
    # Seen obliquely, so that both the turn and the waves show.
    view = S.rotation(np.radians(-60), 0.0, np.radians(20))
    side = lambda p: (p @ view.T)[:, :2]  # noqa: E731
    icp_before, _ = D.plot_xy([side(target), side(source[:n])], size, [D.CYAN, D.ORANGE], [2, 1],
                              limits=limits)
    icp_after, _ = D.plot_xy([side(target), side(moved[:n])], size, [D.CYAN, D.ORANGE], [2, 1], limits=limits)
    icp_before = D.titled(icp_before, f"ICP before: {start * 1000:.0f} mm apart", 1 + ps)
    icp_after = D.titled(icp_after, f"ICP after: RMSE {res.rmse * 1000:.1f} mm", 1 + ps)
    picture = D.grid([ba_before, ba_after, icp_before, icp_after], 2)
    picture = D.captioned(picture, f"top: camera {cam}'s observations, residuals drawn 5x longer\n"
                                   "bottom: target (cyan) and moved source (orange), seen obliquely", 1 + ps)
    return tour.save("bundle_adjustment_icp.png", picture)


# ---- augmentations and the preprocessing pipeline ----------------------------------------


def fit(img, size, background=(22, 24, 30)):
    """`img` centred on a panel of size = (height, width)."""
    panel = np.empty((size[0], size[1], 3), np.uint8)
    panel[:] = background
    h, w = min(img.shape[0], size[0]), min(img.shape[1], size[1])
    y, x = (size[0] - h) // 2, (size[1] - w) // 2
    panel[y:y + h, x:x + w] = D.rgb(img)[:h, :w]
    return panel


def augmentations_sheet(tour):
    print("Augmentations: one picture through each transform, and into network tensors")
    f = 1 if tour.quick else 2
    h, w = 100 * f, 130 * f
    base = S.textured(h, w, seed=21, shapes=25)
    D.text(base, (w // 2 - 41 * f, h // 2 - 8 * f), "zorvane", D.WHITE, 2 * f, background=(0, 0, 0))
    D.polyline(base, [(0, 0), (w - 1, 0), (w - 1, h - 1), (0, h - 1)], D.WHITE, width=2)
    img = Image(base)
    augmentations.set_seed(7)
    tiles = [(base, "original")]

    def add(transform, caption):
        out = transform(img).numpy()
        params = getattr(transform, "last_params", None)
        tiles.append((out, caption(params) if callable(caption) else caption))

    jitter = augmentations.ColorJitter(brightness=0.3, contrast=0.4, saturation=0.6, hue=0.1)
    for _ in range(2):
        add(jitter, lambda p: f"colour jitter\nb{p['brightness']:+.2f} c{p['contrast']:.2f} "
                              f"s{p['saturation']:.2f} h{p['hue']:+.2f}")
    add(augmentations.RandomHorizontalFlip(1.0), "horizontal flip")
    add(augmentations.RandomVerticalFlip(1.0), "vertical flip")
    rotation = augmentations.RandomRotation(30)
    for _ in range(2):
        add(rotation, lambda p: f"random rotation\n{p['angle']:+.1f} deg")
    add(augmentations.RandomCrop((h * 2 // 3, w * 2 // 3)), lambda p: f"random crop\nat x={p['x']} y={p['y']}")
    chain = augmentations.Compose([augmentations.RandomHorizontalFlip(0.5), augmentations.RandomRotation(15),
                                   augmentations.ColorJitter(0.2, 0.3, 0.3, 0.05)])
    for _ in range(2):
        add(chain, "compose:\nflip, rotate, jitter")

    # Network inputs: planar float tensors, shown mapped back to pixels.
    mean, std = np.array(zorvane.IMAGENET_MEAN), np.array(zorvane.IMAGENET_STD)
    square = pipeline.resize_normalize_to_tensor(base, (h, h), mean, std)
    back = ((square.transpose(1, 2, 0) * std + mean) * 255).clip(0, 255).astype(np.uint8)
    tiles.append((back, f"pipeline, stretched\n{square.shape[0]}x{square.shape[1]}x{square.shape[2]} float32"))
    letterbox = zorvane.Preprocessor(mode="letterbox", mean=tuple(mean), std=tuple(std))
    out = letterbox.run(base.reshape(-1), w, h, h, h).numpy()
    back = ((out[0].transpose(1, 2, 0) * std + mean) * 255).clip(0, 255).astype(np.uint8)
    tiles.append((back, f"Preprocessor, letterbox\n{'x'.join(map(str, out.shape))} float32"))
    print(f"  {len(tiles) - 1} results; tensors {square.shape} {square.dtype} and {out.shape} {out.dtype}, "
          f"channel means {', '.join(f'{m:.2f}' for m in square.mean(axis=(1, 2)))}")

    cell = (h + 30 * f, w + 40 * f)
    sheet = [D.captioned(fit(t, cell), c + "\n" * (1 - c.count("\n")), f) for t, c in tiles]
    picture = D.grid(sheet, 4)
    return tour.save("augmentations.png", D.titled(picture, "Augmentations (seeded) and network input tensors", f))


# ---- codecs -----------------------------------------------------------------------------


def psnr(a, b):
    mse = np.mean((a.astype(np.float64) - b.astype(np.float64)) ** 2)
    return float("inf") if mse == 0 else 10 * np.log10(255.0 ** 2 / mse)


def codecs(tour):
    print("Codecs: one picture encoded and decoded in every format")
    f = 1 if tour.quick else 2
    photo = S.textured(180 * f, 240 * f, seed=31)
    D.text(photo, (8 * f, 8 * f), "zorvane", D.WHITE, 2 * f, background=(0, 0, 0))
    img = Image(photo)
    crop = (slice(0, 60 * f), slice(0, 100 * f))  # the corner with the text, zoomed
    tiles = []
    for fmt, settings, name in (("png", {}, "PNG"), ("jpeg", {"quality": 92}, "JPEG q=92"),
                                ("jpeg", {"quality": 30}, "JPEG q=30"), ("jpeg", {"quality": 8}, "JPEG q=8"),
                                ("webp", {}, "WebP"), ("tiff", {}, "TIFF")):
        data = img.encode(fmt, **settings)
        back = Image.decode(data).numpy()
        quality = psnr(photo, back)
        exact = np.array_equal(photo, back)
        words = f"{name}\n{len(data) / 1024:.0f} KiB, " + ("lossless" if exact else f"PSNR {quality:.1f} dB")
        print(f"  {words.replace(chr(10), ': ')}")
        tour.check(exact if fmt in ("png", "tiff") else quality > 20, f"{name} round trip: {words}")
        zoom = np.kron(back[crop], np.ones((2, 2, 1), np.uint8))
        tiles.append(D.captioned(zoom, words, f))
    depth = (np.hypot(*np.mgrid[-60:60, -80:80]) * 40).astype(np.uint16)[:, :, None]
    rvl = io.encode_image_rvl(depth)
    same = np.array_equal(io.decode_image_rvl(rvl), depth)
    print(f"  RVL depth {depth.shape[1]}x{depth.shape[0]}: {depth.nbytes // 1024} KiB -> {len(rvl) // 1024} KiB, "
          f"{'lossless' if same else 'NOT lossless'}")
    tour.check(same, "RVL round trip is not lossless")
    picture = D.grid(tiles, 3)
    return tour.save("codecs.png", D.titled(picture, "Codec round trips (decoded, a corner enlarged 2x)", f))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="smaller scenes, for the test suite")
    parser.add_argument("--out", help="where the pictures go (default build/demo, or a temporary "
                                      "directory with --quick)")
    args = parser.parse_args()
    if args.out:
        out_dir = pathlib.Path(args.out).resolve()
    elif args.quick:
        out_dir = pathlib.Path(tempfile.mkdtemp(prefix="zorvane-demo-"))
    else:
        out_dir = ROOT / "build" / "demo"
    out_dir.mkdir(parents=True, exist_ok=True)

    print(f"zorvane {zorvane.__version__}, {zorvane.cpu.cpu_features()!r}")
    tour = Tour(out_dir, args.quick)
    start = time.perf_counter()
    for section in (apriltags, features_and_matching, two_view_and_pnp, bundle_adjustment_and_icp,
                    augmentations_sheet, codecs):
        t0 = time.perf_counter()
        section(tour)
        print(f"  ({time.perf_counter() - t0:.1f} s)")
    print(f"\npictures ({time.perf_counter() - start:.1f} s in all):")
    for p in tour.pictures:
        print(f"  {p}")
    if tour.failures:
        print("results off against the truth:")
        for f in tour.failures:
            print(f"  {f}")
        sys.exit(1)


if __name__ == "__main__":
    main()
