"""AprilTags on a board seen at an angle: detection and the pose of each tag.

    python examples/apriltag_pose.py
"""

import numpy as np

from zorvane import apriltag, imgproc
from zorvane.image import ImageSize

import scenes

# A board with four tag36_h11 tags (one pixel = 1 mm), photographed by a
# camera 1.2 m away, turned 35 degrees.
board = np.full((340, 1120, 3), 230, np.uint8)
corners = {i: scenes.paste_tag(board, "tag36_h11", i, 40 + 270 * i, 45, 250) for i in range(4)}
k = scenes.intrinsics(900, 960, 600)
r = scenes.rotation(np.radians(-35), np.radians(15), 0.0)
t = np.array([0.0, 0.0, 1.2]) - r @ np.array([0.56, 0.17, 0.0])
photo, _ = scenes.board_view(board, k, r, t, 0.001, (600, 960), np.full((600, 960, 3), 60, np.uint8))

# The detector is made once per image size and reused for every frame.
config = apriltag.DecodeTagsConfig([apriltag.TagFamilyKind("tag36_h11")])
detector = apriltag.AprilTagDecoder(config, ImageSize(960, 600))
gray = imgproc.gray_from_rgb(photo)  # (H, W, 1) uint8
detections = detector.decode(gray)

for det in sorted(detections, key=lambda d: d.id):
    side = corners[det.id][1, 0] - corners[det.id][0, 0]  # the black square, in mm
    best, _ = det.estimate_pose(k[0, 0], k[1, 1], k[0, 2], k[1, 2], side / 1000)
    true_t = r @ np.append(corners[det.id].mean(axis=0) / 1000, 0.0) + t
    print(f"tag {det.id}: centre {np.round(det.center, 1)}, hamming {det.hamming}, "
          f"distance {np.linalg.norm(best.translation):.3f} m, "
          f"position error {np.linalg.norm(np.asarray(best.translation) - true_t) * 1000:.1f} mm, "
          f"rotation error {scenes.angle_deg(np.reshape(best.rotation, (3, 3)), r):.2f} deg")
print(f"found ids {sorted(d.id for d in detections)}")
