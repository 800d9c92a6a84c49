"""The shared paths of the binding layer: array borrows around kernels that run
without the interpreter lock, allocation failures, Image arguments whose
numpy() is overridden, and the fallbacks that stand in for a failed call into
the caller's objects."""
import threading

import numpy as np
import pytest

import zorvane
from zorvane import depth, imgproc, io
from zorvane.image import Image

BORROWED = "The given array is already borrowed"


# ---- array borrows ----------------------------------------------------------------

def test_sample_depth_refuses_a_mask_that_a_filter_is_writing():
    # bilateral_filter writes `base` with the lock released; a mask viewing the
    # same bytes must not be read meanwhile, and the filter must not start on a
    # mask that sample_depth is reading.
    rng = np.random.default_rng(3)
    src = rng.integers(0, 256, (1200, 1200, 1), dtype=np.uint8)
    base = np.zeros_like(src)
    mask = base.reshape(1200, 1200)
    dep = rng.integers(1, 1000, (1200, 1200), dtype=np.uint16)
    errors = []

    def writer():
        try:
            for _ in range(3):
                imgproc.bilateral_filter(src, 15, 50.0, 50.0, out=base)
        except ValueError as e:
            errors.append(str(e))

    thread = threading.Thread(target=writer)
    thread.start()
    refused = 0
    while thread.is_alive():
        try:
            depth.sample_depth(dep, [mask])
        except ValueError as e:
            assert str(e) == BORROWED
            refused += 1
    thread.join()
    assert refused > 0
    assert set(errors) <= {BORROWED}
    # Every borrow was given back: both work again.
    assert depth.sample_depth(dep, [mask]) == depth.sample_depth(dep, [mask.copy()])
    imgproc.bilateral_filter(src, 5, 50.0, 50.0, out=base)


@pytest.mark.parametrize("call", [
    lambda src, out: imgproc.median_blur(src, 3, out=out),
    lambda src, out: imgproc.bilateral_filter(src, 5, 50.0, 50.0, out=out),
    lambda src, out: imgproc.clahe(src, 40.0, (8, 8), out=out),
    lambda src, out: imgproc.warp_affine(src, [1, 0, 0, 0, 1, 0], (8, 8), "bilinear", out=out),
])
def test_out_borrows_end_with_the_call(call):
    src = np.random.default_rng(1).integers(0, 256, (8, 8, 1), dtype=np.uint8)
    out = np.zeros_like(src)
    first = call(src, out).copy()
    # A second call on the same arrays, and a reader of them, are not refused.
    np.testing.assert_array_equal(call(src, out), first)
    assert depth.sample_depth(out.reshape(8, 8).astype(np.uint16), [out.reshape(8, 8)])


def test_sample_depth_releases_its_borrows_on_a_refused_mask():
    dep = np.ones((4, 4), np.uint16)
    good = np.ones((4, 4), np.uint8)
    with pytest.raises(ValueError, match="each mask must have non-zero height and width"):
        depth.sample_depth(dep, [good, np.zeros((0, 4), np.uint8)])
    out = np.zeros((4, 4, 1), np.uint8)
    # Nothing stayed borrowed: the mask's bytes can be written.
    imgproc.median_blur(good.reshape(4, 4, 1).copy(), 3, out=good.reshape(4, 4, 1))
    imgproc.median_blur(good.reshape(4, 4, 1).copy(), 3, out=out)


def _image(shape, dtype):
    rng = np.random.default_rng(7)
    if dtype == np.float32:
        return rng.uniform(0, 1, shape).astype(np.float32)
    return rng.integers(0, 256, shape, dtype=dtype)


U8_3, U8_4, GRAY, F32_3, F32_1, GRAY_2D = (
    ((8, 8, 3), np.uint8), ((8, 8, 4), np.uint8), ((8, 8, 1), np.uint8),
    ((8, 8, 3), np.float32), ((8, 8, 1), np.float32), ((8, 8), np.uint8))
MEAN, STD = (0.485, 0.456, 0.406), (0.229, 0.224, 0.225)
SHIFT = [1, 0, 1, 0, 1, 0]

# (name, input layout, reader): every function that reads the pixels of a
# caller's image array, each with the pipeline of calls it is reached by.
READERS = [
    ("gray_from_rgb", U8_3, imgproc.gray_from_rgb),
    ("rgb_from_gray", GRAY, imgproc.rgb_from_gray),
    ("rgb_from_rgba", U8_4, imgproc.rgb_from_rgba),
    ("lab_from_rgb", F32_3, imgproc.lab_from_rgb),
    ("hsv_from_rgb", F32_3, imgproc.hsv_from_rgb),
    ("gray_from_rgb_f32", F32_3, imgproc.gray_from_rgb_f32),
    ("ycbcr_from_rgb u8", U8_3, imgproc.ycbcr_from_rgb),
    ("ycbcr_from_rgb f32", F32_3, imgproc.ycbcr_from_rgb),
    ("yuv_from_rgb", F32_3, imgproc.yuv_from_rgb),
    ("sepia_from_rgb", F32_3, imgproc.sepia_from_rgb),
    ("rgb_from_bayer", GRAY, lambda a: imgproc.rgb_from_bayer(a, "rggb")),
    ("apply_colormap", GRAY, lambda a: imgproc.apply_colormap(a, "jet")),
    ("nv12_from_rgb", U8_3, imgproc.nv12_from_rgb),
    ("yuyv_from_rgb", U8_3, imgproc.yuyv_from_rgb),
    ("pyrdown", U8_3, imgproc.pyrdown),
    ("pyrup", F32_3, imgproc.pyrup),
    ("build_pyramid", U8_3, lambda a: imgproc.build_pyramid(a, 2)),
    ("resize", U8_3, lambda a: imgproc.resize(a, (4, 4), "bilinear")),
    ("canny", GRAY, imgproc.canny),
    ("gaussian_blur", U8_3, lambda a: imgproc.gaussian_blur(a, (3, 3), (1.0, 1.0))),
    ("box_blur", U8_4, lambda a: imgproc.box_blur(a, (3, 3))),
    ("sobel", F32_1, imgproc.sobel),
    ("median_blur", U8_3, imgproc.median_blur),
    ("median_blur out=", GRAY, lambda a: imgproc.median_blur(a, 3, out=np.empty_like(a))),
    ("bilateral_filter", GRAY, imgproc.bilateral_filter),
    ("erode", U8_3, imgproc.erode),
    ("dilate", GRAY, imgproc.dilate),
    ("clahe", GRAY, imgproc.clahe),
    ("equalize_hist", GRAY, imgproc.equalize_hist),
    ("compute_histogram", GRAY, lambda a: imgproc.compute_histogram(a, 16)),
    ("connected_components", GRAY, imgproc.connected_components),
    ("crop", U8_3, lambda a: imgproc.crop(a, 0, 0, 4, 4)),
    ("horizontal_flip", U8_3, imgproc.horizontal_flip),
    ("vertical_flip", U8_3, imgproc.vertical_flip),
    ("normalize_mean_std", U8_3, lambda a: imgproc.normalize_mean_std(a, MEAN, STD)),
    ("add_weighted", U8_3, lambda a: imgproc.add_weighted(a, 0.5, a.copy(), 0.5, 0.0)),
    ("adjust_brightness", U8_3, lambda a: imgproc.adjust_brightness(a, 0.1)),
    ("warp_affine", U8_3, lambda a: imgproc.warp_affine(a, SHIFT, (8, 8), "bilinear")),
    ("warp_perspective", U8_3, lambda a: imgproc.warp_perspective(a, SHIFT + [0, 0, 1], (8, 8), "bilinear")),
    ("Sift.detect_and_compute", F32_1, lambda a: imgproc.Sift().detect_and_compute(a)),
    ("fast_detect", GRAY_2D, zorvane.features.fast_detect),
    ("orb_detect_and_compute", U8_3, zorvane.features.orb_detect_and_compute),
    ("resize_normalize_to_tensor", U8_3,
     lambda a: zorvane.pipeline.resize_normalize_to_tensor(a, (4, 4), MEAN, STD)),
    ("resize_normalize_to_tensor_batch", U8_3,
     lambda a: zorvane.pipeline.resize_normalize_to_tensor_batch([a.copy(), a], (4, 4), MEAN, STD)),
    ("Preprocessor", U8_3, lambda a: zorvane.pipeline.Preprocessor((8, 8), (4, 4), MEAN, STD)(a)),
    # An Image over the array: the functions through its numpy() view, and
    # the Image's own methods through its pixels.
    ("gray_from_rgb(Image)", U8_3, lambda a: imgproc.gray_from_rgb(Image(a))),
    ("lab_from_rgb(Image)", F32_3, lambda a: imgproc.lab_from_rgb(Image(a))),
    ("warp_affine(Image)", U8_3, lambda a: imgproc.warp_affine(Image(a), SHIFT, (8, 8), "bilinear")),
    ("Image.resize", U8_3, lambda a: Image(a).resize(4, 4)),
    ("Image.flip_horizontal", U8_3, lambda a: Image(a).flip_horizontal()),
    ("Image.crop", U8_3, lambda a: Image(a).crop(0, 0, 4, 4)),
    ("Image.rotate", U8_3, lambda a: Image(a).rotate(30.0)),
    ("Image.gaussian_blur", U8_3, lambda a: Image(a).gaussian_blur(3, 1.0)),
    ("Image.to_grayscale", U8_3, lambda a: Image(a).to_grayscale()),
    ("Image.resize_normalize_to_tensor", U8_3,
     lambda a: Image(a).resize_normalize_to_tensor(4, 4, MEAN, STD)),
]


@pytest.mark.parametrize("layout, reader", [r[1:] for r in READERS], ids=[r[0] for r in READERS])
def test_reader_is_refused_while_its_image_is_written(hooks, layout, reader):
    # A writer (a call filling the array as its out= with the lock released)
    # holds the bytes exclusively: a reader must not start on them, whether
    # it gets the array itself, a view of it, or an Image over it.
    src = _image(*layout)
    before = src.copy()
    expected = reader(before)
    seen = []

    def read_while_written():
        for arg in (src, src[...]):
            with pytest.raises(ValueError) as info:
                reader(arg)
            seen.append(str(info.value))

    hooks._hold_exclusive_borrow(src, read_while_written)
    assert seen == [BORROWED, BORROWED]
    # The refused calls left nothing borrowed, and the reader works again with
    # the same result.
    got = reader(src)
    if isinstance(expected, np.ndarray):
        np.testing.assert_array_equal(got, expected)
    hooks._hold_exclusive_borrow(src, lambda: None)


def _sift_match_case(which):
    rng = np.random.default_rng(5)
    a = rng.random((6, 128), dtype=np.float32)
    b = rng.random((5, 128), dtype=np.float32)
    sift = imgproc.Sift()
    return (a, b)[which], lambda: sift.match(a, b)


def _preprocessor_frame_case():
    frame = np.random.default_rng(6).integers(0, 256, 4 * 6 * 3, dtype=np.uint8)
    pre = zorvane.Preprocessor()
    return frame, lambda: pre.run(frame, 6, 4, 2, 3)


def _preprocessor_image_case():
    frame = np.random.default_rng(6).integers(0, 256, (4, 6, 3), dtype=np.uint8)
    pre, image = zorvane.Preprocessor(), Image(frame)
    return frame, lambda: pre.run(image, 6, 4, 2, 3)


def _pipeline_output_case():
    # The reused output that a call hands back is written by the next call.
    pre = zorvane.pipeline.Preprocessor((4, 6), (2, 3), zorvane.IMAGENET_MEAN, zorvane.IMAGENET_STD)
    frame = np.random.default_rng(7).integers(0, 256, (4, 6, 3), dtype=np.uint8)
    return pre(frame), lambda: pre(frame)


def _yuv_case(name, size):
    data = np.random.default_rng(8).integers(0, 256, size, dtype=np.uint8)
    return data, lambda: getattr(imgproc, name)(data, 4, 2)


def _array_case(shape, dtype, call):
    # call(array) on one random array, which is the array held.
    array = _image(shape, dtype)
    return array, lambda: call(array)


def _file_case(tmp_path, shape, dtype, write):
    # A writer's result is the file it wrote.
    array, path = _image(shape, dtype), str(tmp_path / "out")

    def call():
        write(path, array)
        with open(path, "rb") as f:
            return f.read()
    return array, call


def _image_case(shape, dtype, method):
    # An Image method reading the pixels of the array the Image borrows.
    array = _image(shape, dtype)
    image = Image(array)
    return array, lambda: method(image)


K = np.array([[500.0, 0.0, 320.0], [0.0, 480.0, 240.0], [0.0, 0.0, 1.0]])


def _scene(n=40):
    # World points seen by a camera at the origin and one moved by (R, t).
    rng = np.random.default_rng(9)
    world = np.c_[rng.uniform(-1, 1, (n, 2)) * 2, rng.uniform(4, 8, n)]
    c, s = np.cos(0.1), np.sin(0.1)
    rot = np.array([[c, 0, s], [0, 1, 0], [-s, 0, c]])
    trans = np.array([0.5, 0.05, 0.02])
    seen = world @ rot.T + trans

    def project(x):
        p = x @ K.T
        return np.ascontiguousarray(p[:, :2] / p[:, 2:])
    return world, project(world), project(seen), rot, trans


def _g3d_case(held, call):
    # `held` picks the array held out of the scene's arrays.
    world, p1, p2, rot, trans = _scene()
    arrays = {"world": world, "pts1": p1, "pts2": p2, "k": K.copy()}
    arrays["matches"] = np.ascontiguousarray(np.c_[p1, p2])
    return arrays[held], lambda: call(**arrays)


def _bundle_adjust_case(held):
    world, p1, p2, rot, trans = _scene(12)
    arrays = {
        "rotations": np.stack([np.eye(3), rot]),
        "translations": np.array([[0.0, 0, 0], trans]),
        "points": world + 0.01,
        "observations": np.array([[i, j, *(p1, p2)[i][j]] for i in range(2) for j in range(12)]),
        "k": K.copy(),
    }
    return arrays[held], lambda: zorvane.g3d.bundle_adjust(*arrays.values(), max_iterations=3)


def _pose_graph_case(held):
    n = 4
    arrays = {"rotations": np.stack([np.eye(3)] * n), "translations": np.arange(3.0 * n).reshape(n, 3),
              "edges": np.array([[i, i + 1, *np.eye(3).ravel(), 1.0, 0, 0, 1.0] for i in range(n - 1)])}
    return arrays[held], lambda: zorvane.g3d.pose_graph_optimize(*arrays.values(), [0])


def _icp_case(held):
    world = _scene(30)[0]
    arrays = {"source": world, "target": world + [0.05, 0, 0], "initial_rot": np.eye(3), "initial_trans": np.zeros(3)}
    criteria = zorvane.g3d.ICPConvergenceCriteria(10, 1e-9)
    return arrays[held], lambda: zorvane.g3d.icp_vanilla(*arrays.values(), criteria)


def _descriptor_case(which):
    rng = np.random.default_rng(10)
    d = [rng.integers(0, 256, (6, 32), dtype=np.uint8), rng.integers(0, 256, (5, 32), dtype=np.uint8)]
    return d[which], lambda: zorvane.features.match_descriptors(*d)


def _apriltag_case():
    from zorvane import apriltag
    from zorvane.image import ImageSize
    config = apriltag.DecodeTagsConfig([apriltag.family.TagFamilyKind("tag36_h11")])
    decoder = apriltag.AprilTagDecoder(config, ImageSize(16, 12))
    return _array_case((12, 16, 1), np.uint8, decoder.decode)


def _plain(r):
    # A result in comparable form: arrays and bytes as they are, containers
    # item by item, other objects by their public attributes.
    if isinstance(r, zorvane.Tensor):
        return np.array(r.numpy())
    if isinstance(r, Image):
        return np.array(r.numpy())
    if isinstance(r, np.ndarray):
        return r.copy()
    if isinstance(r, (tuple, list)):
        return [_plain(x) for x in r]
    if r is None or isinstance(r, (bytes, int, float, str)):
        return r
    return {k: _plain(getattr(r, k)) for k in dir(r)
            if not k.startswith("_") and not callable(getattr(r, k))}


U16_1, U16_3 = ((8, 8, 1), np.uint16), ((8, 8, 3), np.uint16)
G3D = zorvane.g3d
IO = io


@pytest.mark.parametrize("make", [
    pytest.param(lambda tmp: _sift_match_case(0), id="Sift.match descriptors_a"),
    pytest.param(lambda tmp: _sift_match_case(1), id="Sift.match descriptors_b"),
    pytest.param(lambda tmp: _preprocessor_frame_case(), id="Preprocessor.run frame"),
    pytest.param(lambda tmp: _preprocessor_image_case(), id="Preprocessor.run Image"),
    pytest.param(lambda tmp: _pipeline_output_case(), id="pipeline.Preprocessor output"),
    pytest.param(lambda tmp: _yuv_case("rgb_from_nv12", 12), id="rgb_from_nv12 data"),
    pytest.param(lambda tmp: _yuv_case("rgb_from_yuyv", 16), id="rgb_from_yuyv data"),
    # Calls that copy or read the array with the lock held.
    # io encoders and writers
    pytest.param(lambda tmp: _array_case(*U8_3, lambda a: IO.encode_image_jpeg(a, 90)), id="encode_image_jpeg"),
    pytest.param(lambda tmp: _array_case(*U8_3, lambda a: IO.encode_image_jpegturbo(a, 90)), id="encode_image_jpegturbo"),
    pytest.param(lambda tmp: _array_case(*U8_3, IO.ImageEncoder().encode), id="ImageEncoder.encode"),
    pytest.param(lambda tmp: _array_case(*U16_1, IO.encode_image_rvl), id="encode_image_rvl"),
    pytest.param(lambda tmp: _file_case(tmp, *U8_3, lambda p, a: IO.write_image_png_u8(p, a, "rgb")), id="write_image_png_u8"),
    pytest.param(lambda tmp: _file_case(tmp, *U16_3, lambda p, a: IO.write_image_png_u16(p, a, "rgb")), id="write_image_png_u16"),
    pytest.param(lambda tmp: _file_case(tmp, *GRAY, lambda p, a: IO.write_image_jpeg(p, a, "mono", 90)), id="write_image_jpeg"),
    pytest.param(lambda tmp: _file_case(tmp, *U8_3, lambda p, a: IO.write_image_jpegturbo(p, a, 90)), id="write_image_jpegturbo"),
    pytest.param(lambda tmp: _file_case(tmp, *U16_1, IO.write_image_rvl), id="write_image_rvl"),
    pytest.param(lambda tmp: _file_case(tmp, *U8_3, lambda p, a: IO.write_image_tiff_u8(p, a, "rgb")), id="write_image_tiff_u8"),
    pytest.param(lambda tmp: _file_case(tmp, *U16_1, lambda p, a: IO.write_image_tiff_u16(p, a, "mono")), id="write_image_tiff_u16"),
    pytest.param(lambda tmp: _file_case(tmp, *F32_3, lambda p, a: IO.write_image_tiff_f32(p, a, "rgb")), id="write_image_tiff_f32"),
    # AprilTag, g3d, ransac, features, segmentation
    pytest.param(lambda tmp: _apriltag_case(), id="AprilTagDecoder.decode"),
    pytest.param(lambda tmp: _g3d_case("pts1", lambda pts1, pts2, **_: G3D.find_homography(pts1, pts2)),
                 id="find_homography pts1"),
    pytest.param(lambda tmp: _g3d_case("pts2", lambda pts1, pts2, **_: G3D.find_homography(pts1, pts2, 8, seed=1)),
                 id="find_homography RANSAC pts2"),
    pytest.param(lambda tmp: _g3d_case("pts1", lambda pts1, pts2, **_: G3D.find_fundamental(pts1, pts2)),
                 id="find_fundamental pts1"),
    pytest.param(lambda tmp: _g3d_case("pts2", lambda pts1, pts2, **_: G3D.ransac_homography(pts1, pts2, seed=1,
                                                                                             min_inliers=4)),
                 id="ransac_homography pts2"),
    pytest.param(lambda tmp: _g3d_case("pts1", lambda pts1, pts2, k, **_: G3D.two_view_estimate(pts1, pts2, k,
                                                                                                seed=1)),
                 id="two_view_estimate pts1"),
    pytest.param(lambda tmp: _g3d_case("k", lambda pts1, pts2, k, **_: G3D.two_view_estimate(pts1, pts2, k, seed=1)),
                 id="two_view_estimate k1"),
    pytest.param(lambda tmp: _g3d_case("pts2", lambda pts1, pts2, k, **_: G3D.TwoViewEstimator(seed=1).estimate(
        pts1, pts2, k)), id="TwoViewEstimator.estimate pts2"),
    pytest.param(lambda tmp: _g3d_case("world", lambda world, pts1, k, **_: G3D.solve_pnp_ransac(world, pts1, k)),
                 id="solve_pnp_ransac world"),
    pytest.param(lambda tmp: _g3d_case("pts1", lambda world, pts1, k, **_: G3D.solve_pnp_ransac(world, pts1, k)),
                 id="solve_pnp_ransac image"),
    pytest.param(lambda tmp: _g3d_case("k", lambda world, pts1, k, **_: G3D.solve_pnp_ransac(world, pts1, k)),
                 id="solve_pnp_ransac k"),
    pytest.param(lambda tmp: _g3d_case("matches", lambda matches, **_: zorvane.ransac.homography(matches, seed=0)),
                 id="ransac.homography"),
    pytest.param(lambda tmp: _g3d_case("matches", lambda matches, **_: zorvane.ransac.fundamental(matches, seed=0)),
                 id="ransac.fundamental"),
    pytest.param(lambda tmp: _g3d_case("matches", lambda matches, **_: zorvane.ransac.essential(matches, seed=0)),
                 id="ransac.essential"),
    pytest.param(lambda tmp: _icp_case("source"), id="icp_vanilla source"),
    pytest.param(lambda tmp: _icp_case("target"), id="icp_vanilla target"),
    pytest.param(lambda tmp: _icp_case("initial_rot"), id="icp_vanilla initial_rot"),
    pytest.param(lambda tmp: _icp_case("initial_trans"), id="icp_vanilla initial_trans"),
    pytest.param(lambda tmp: _bundle_adjust_case("rotations"), id="bundle_adjust rotations"),
    pytest.param(lambda tmp: _bundle_adjust_case("points"), id="bundle_adjust points"),
    pytest.param(lambda tmp: _bundle_adjust_case("observations"), id="bundle_adjust observations"),
    pytest.param(lambda tmp: _bundle_adjust_case("k"), id="bundle_adjust k"),
    pytest.param(lambda tmp: _pose_graph_case("translations"), id="pose_graph_optimize translations"),
    pytest.param(lambda tmp: _pose_graph_case("edges"), id="pose_graph_optimize edges"),
    pytest.param(lambda tmp: _descriptor_case(0), id="match_descriptors descriptors1"),
    pytest.param(lambda tmp: _descriptor_case(1), id="match_descriptors descriptors2"),
    pytest.param(lambda tmp: _array_case(*GRAY_2D, zorvane.segmentation.mask_to_rle), id="mask_to_rle"),
    # Image methods that read the pixels with the lock held
    pytest.param(lambda tmp: _image_case(*U8_3, lambda i: i.adjust_brightness(0.1)), id="Image.adjust_brightness"),
    pytest.param(lambda tmp: _image_case(*U8_3, lambda i: i.adjust_contrast(1.5)), id="Image.adjust_contrast"),
    pytest.param(lambda tmp: _image_case(*U8_3, lambda i: i.adjust_saturation(0.5)), id="Image.adjust_saturation"),
    pytest.param(lambda tmp: _image_case(*U8_3, lambda i: i.adjust_hue(0.2)), id="Image.adjust_hue"),
    pytest.param(lambda tmp: _image_case(*U8_3, lambda i: i.normalize(MEAN, STD)), id="Image.normalize"),
    pytest.param(lambda tmp: _image_case(*U8_3, Image.to_float), id="Image.to_float"),
    pytest.param(lambda tmp: _image_case(*F32_3, Image.to_uint8), id="Image.to_uint8"),
    pytest.param(lambda tmp: _image_case(*GRAY, lambda i: i.convert("I;16")), id="Image.convert I;16"),
    pytest.param(lambda tmp: _image_case(*U8_3, Image.copy), id="Image.copy"),
    pytest.param(lambda tmp: _image_case(*U8_3, Image.tobytes), id="Image.tobytes"),
    pytest.param(lambda tmp: _image_case(*GRAY, Image.flip_horizontal), id="Image.flip_horizontal gray"),
    pytest.param(lambda tmp: _image_case(*GRAY, lambda i: i.crop(1, 1, 4, 4)), id="Image.crop gray"),
    pytest.param(lambda tmp: _image_case(*U8_3, lambda i: i.rotate(90.0)), id="Image.rotate 90"),
    pytest.param(lambda tmp: _image_case(*GRAY, lambda i: i.resize(4, 4)), id="Image.resize gray"),
    pytest.param(lambda tmp: _image_case(*U8_3, hash), id="hash(Image)"),
    pytest.param(lambda tmp: _image_case(*U8_3, lambda i: i == i.copy()), id="Image.__eq__"),
    pytest.param(lambda tmp: _array_case(*U8_3, lambda a: Image.from_numpy(a, copy=True)),
                 id="Image.from_numpy copy"),
    pytest.param(lambda tmp: _array_case(*U8_3, lambda a: Image(a[:, ::-1])), id="Image strided copy"),
])
def test_array_used_without_the_lock_is_borrowed(hooks, tmp_path, make):
    # While another call writes the array (an exclusive borrow), a call that
    # reads or writes it, with the lock released or while it copies it with
    # the lock held, is refused before it starts, also through another view
    # of the same bytes; once that borrow ends, the same call runs and gives
    # what it gave before.
    held, call = make(tmp_path)
    expected = _plain(call())
    for view in (held, held.reshape(-1)):
        with pytest.raises(ValueError) as info:
            hooks._hold_exclusive_borrow(view, call)
        assert str(info.value) == BORROWED
    np.testing.assert_equal(_plain(call()), expected)


# ---- failed allocations carry a text -----------------------------------------------

@pytest.mark.parametrize("call", [
    lambda: imgproc.clahe(np.zeros((64, 64, 1), np.uint8), 40.0, (100000, 100000)),
    lambda: zorvane.Preprocessor().run(np.zeros(12, np.uint8), 2, 2, 2 ** 21, 2 ** 21),
    lambda: zorvane.Preprocessor(f16=True).run(np.zeros(12, np.uint8), 2, 2, 2 ** 21, 2 ** 21),
])
def test_failed_allocation_is_a_memory_error_with_a_text(call):
    with pytest.raises(MemoryError) as info:
        call()
    assert str(info.value) == "out of memory"


def test_huge_structuring_element_is_no_empty_memory_error():
    x = np.arange(64 * 64, dtype=np.uint8).reshape(64, 64, 1)
    try:
        out = imgproc.erode(x, "box", (100000, 100000))
    except MemoryError as e:
        assert str(e)
    else:
        assert out.shape == x.shape


@pytest.mark.parametrize("width, height, text", [
    (2 ** 40, 2 ** 22, "cannot allocate a buffer of 1099511627776 x 8-byte elements"),
    (2 ** 61, 1, "cannot allocate a buffer of 2305843009213693952 x 8-byte elements"),
    (1, 2 ** 62, "resize: output too large"),
    (2 ** 20, 2 ** 41, "resize: output too large"),
])
def test_nearest_resize_allocation_texts(width, height, text):
    img = Image.zeros(4, 4, 1)
    with pytest.raises(MemoryError) as info:
        img.resize(width, height)
    assert str(info.value) == text


def test_zeros_with_a_zero_side_is_an_empty_image():
    img = Image.zeros(0, 2 ** 62, 3)
    assert (img.width, img.height, img.channels) == (0, 2 ** 62, 3)
    assert Image.zeros(5, 0, 4).tobytes() == b""
    with pytest.raises(OverflowError, match=r"^array dimensions \[4611686018427387904, 1, 3\] are too large$"):
        Image.zeros(1, 2 ** 62, 3)


# ---- Image subclasses --------------------------------------------------------------

class NotAnArray(Image):
    def numpy(self):
        return [1, 2, 3]


@pytest.mark.parametrize("call", [
    lambda img: imgproc.pyrdown(img),
    lambda img: imgproc.pyrup(img),
    lambda img: imgproc.build_pyramid(img, 2),
    lambda img: imgproc.lab_from_rgb(img),
])
def test_subclass_numpy_returning_no_array_is_a_type_error(call):
    img = NotAnArray(np.zeros((8, 8, 3), np.float32))
    with pytest.raises(TypeError) as info:
        call(img)
    assert str(info.value) == "'list' object is not an instance of 'ndarray'"


# ---- fallbacks clear only the errors they stand for --------------------------------

FRAME = np.zeros(4 * 6 * 3, np.uint8)


def raising(exc):
    """A callable that raises `exc` (an exception class) whatever it is given."""
    def call(*args, **kwargs):
        raise exc("boom")
    return call


class Index:
    def __init__(self, error):
        self.error = error

    def __index__(self):
        raise self.error


def path_like(exc):
    return type("PathLike", (), {"__fspath__": raising(exc)})()


def with_tobytes(exc):
    return type("Buffer", (), {"tobytes": raising(exc)})()


def with_shape(exc):
    return type("ArrayLike", (), {"shape": [Index(exc("boom")), 2]})()


def frames_not_iterable(exc):
    return type("Frames", (), {"__getitem__": lambda self, i: FRAME, "__len__": lambda self: 2,
                               "__iter__": raising(exc)})()


def frames_failing_midway(exc):
    def iterate(self):
        yield FRAME
        raise exc("boom")
    return type("Frames", (), {"__getitem__": lambda self, i: FRAME, "__len__": lambda self: 2,
                               "__iter__": iterate})()


def writer(exc):
    return type("Writer", (), {"write": raising(exc)})()


# Each call gives the caller's object that raises; an ordinary failure there
# is replaced by the function's own error, anything else propagates.
FALLBACKS = {
    "read_image __fspath__": (lambda exc: io.read_image(path_like(exc)), TypeError,
                              "file_path must implement __fspath__ and return a valid path"),
    "frombytes tobytes": (lambda exc: Image.frombytes(with_tobytes(exc), 1, 1, 1), TypeError,
                          "Cannot extract bytes from input"),
    "Image shape": (lambda exc: Image(with_shape(exc)), TypeError,
                    "Image requires a numpy array or array-like object with .shape"),
    "Preprocessor batch iter": (lambda exc: zorvane.Preprocessor().run(frames_not_iterable(exc), 6, 4, 4, 4),
                                ValueError, "run: frame must be a 1-D uint8 numpy array (single frame), a list of "
                                "them (batch), or an interleaved Image"),
    "Preprocessor batch item": (lambda exc: zorvane.Preprocessor().run(frames_failing_midway(exc), 6, 4, 4, 4),
                                ValueError, "run: frame must be a 1-D uint8 numpy array (single frame), a list of "
                                "them (batch), or an interleaved Image"),
    "Image.save write": (lambda exc: Image.zeros(2, 2, 3).save(writer(exc), format="png"), ValueError,
                         "save: target object must have .write(bytes) \u2014 ValueError: boom"),
}


@pytest.mark.parametrize("site", FALLBACKS)
def test_fallback_replaces_an_ordinary_failure(site):
    call, exc, text = FALLBACKS[site]
    with pytest.raises(exc) as info:
        call(ValueError)
    assert str(info.value) == text


@pytest.mark.parametrize("raised", [KeyboardInterrupt, MemoryError, RecursionError])
@pytest.mark.parametrize("site", FALLBACKS)
def test_fallback_lets_an_interrupt_or_failed_allocation_through(site, raised):
    call = FALLBACKS[site][0]
    with pytest.raises(raised, match="^boom$"):
        call(raised)


# ---- texts no C++ library writes ---------------------------------------------------

def test_texts_utf8_cannot_hold_give_the_frame_texts():
    arr = np.zeros((2, 2, 3), np.uint8)
    with pytest.raises(TypeError) as info:
        imgproc.normalize_mean_std(arr, **{"\udc80": 1})
    assert str(info.value) == "normalize_mean_std() got an unexpected keyword argument '\\udc80'"
    with pytest.raises(TypeError) as info:
        Image.zeros(Index(TypeError("bad \udc80")), 2, 3)
    assert str(info.value) == "argument 'width': bad \\udc80"
