"""AprilTag detection plus the pose of every tag, through the Python classes,
against python3-apriltag followed by cv2.solvePnP(IPPE_SQUARE) per tag."""

import apriltag
import cv2
import numpy as np

from cases_apriltag import _tag_scene
from harness import Case
from zorvane import apriltag as at
from zorvane.image import ImageSize

FX, FY, CX, CY, SIZE = 900.0, 900.0, 640.0, 360.0, 0.1
K = np.array([[FX, 0, CX], [0, FY, CY], [0, 0, 1]])
H = SIZE / 2
OBJ_IPPE = np.array([[-H, H, 0], [H, H, 0], [H, -H, 0], [-H, -H, 0]])


def cases():
    scene = _tag_scene(np.random.default_rng(7))
    decoder = at.AprilTagDecoder(at.DecodeTagsConfig([at.TagFamilyKind("tag36_h11")]), ImageSize(1280, 720))
    src = np.ascontiguousarray(scene[:, :, None])
    theirs = apriltag.apriltag("tag36h11", threads=16, maxhamming=2, decimate=2.0, blur=0.0, refine_edges=True)

    def ours():
        return [d.estimate_pose(FX, FY, CX, CY, SIZE) for d in decoder.decode(src)]

    def peer():
        out = []
        for d in theirs.detect(scene):
            # The C library lists corners counter-clockwise from (-1, 1) in tag coordinates.
            out.append(cv2.solvePnP(OBJ_IPPE, np.float64(d["lb-rb-rt-lt"]), K, None, flags=cv2.SOLVEPNP_IPPE_SQUARE))
        return out

    assert len(ours()) == len(theirs.detect(scene))
    return [Case("decode + estimate_pose 1280x720, 10 tag36h11", ours,
                 {"apriltag (C, 16 threads) + solvePnP IPPE_SQUARE": peer})]
