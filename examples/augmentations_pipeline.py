"""Training-time augmentations on an Image, and frames turned into
normalised network input tensors.

    python examples/augmentations_pipeline.py
"""

import zorvane
from zorvane import augmentations, pipeline
from zorvane.image import Image

import scenes

frame = scenes.textured(480, 640, seed=2)  # uint8 (H, W, 3), RGB
img = Image(frame)

augmentations.set_seed(42)  # reproducible draws (per thread)
train = augmentations.Compose([
    augmentations.RandomHorizontalFlip(0.5),
    augmentations.RandomRotation(15),
    augmentations.RandomCrop((400, 400)),
    augmentations.ColorJitter(brightness=0.2, contrast=0.3, saturation=0.3, hue=0.05),
])
for i in range(3):
    out = train(img)
    print(f"sample {i}: {out!r}")

# The same jitter on two images: draw the parameters once, apply them twice.
jitter = augmentations.ColorJitter(0.3, 0.3, 0.3, 0.1)
params = jitter.sample()
left, right = jitter(img, params), jitter(img.flip_horizontal(), params)
print(f"shared jitter {dict((k, round(v, 3)) for k, v in params.items() if k != 'order')}")

# Network inputs: (x / 255 - mean) / std per channel, planar (C, H, W) float32.
tensor = pipeline.resize_normalize_to_tensor(frame, (224, 224), zorvane.IMAGENET_MEAN, zorvane.IMAGENET_STD)
batch = pipeline.resize_normalize_to_tensor_batch([frame, frame[::-1].copy()], (224, 224),
                                                  zorvane.IMAGENET_MEAN, zorvane.IMAGENET_STD)
print(f"tensor {tensor.shape} {tensor.dtype}, batch of {len(batch)} x {batch[0].shape}")

# A video loop: one Preprocessor, its output buffer reused for every frame.
pre = pipeline.Preprocessor((480, 640), (240, 320), zorvane.IMAGENET_MEAN, zorvane.IMAGENET_STD)
for _ in range(3):
    out = pre(frame)
print(f"reused output {out.shape}, same buffer each call: {pre(frame) is out}")

# The camera preprocessor letterboxes to a square and returns a Tensor.
letterbox = zorvane.Preprocessor(mode="letterbox", mean=zorvane.IMAGENET_MEAN, std=zorvane.IMAGENET_STD)
t = letterbox.run(frame.reshape(-1), 640, 480, 320, 320)
print(f"letterboxed Tensor {t.shape} {t.dtype}, mean of the first channel {t.numpy()[0, 0].mean():.3f}")
