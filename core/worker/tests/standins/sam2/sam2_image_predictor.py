import numpy as np

import standin_shapes as shapes


class SAM2ImagePredictor:
    def __init__(self, model):
        self.model = model
        self.image = None

    def set_image(self, image):
        self.image = np.asarray(image).copy()

    def predict(self, point_coords=None, point_labels=None, multimask_output=True, **kw):
        if self.image is None:
            raise RuntimeError("set an image first")
        whole = np.zeros(self.image.shape[:2], bool)
        inside = [(x, y) for (x, y), label in zip(point_coords, point_labels) if label == 1]
        for x, y in inside:
            whole |= shapes.region_at(self.image, x, y)
        for (x, y), label in zip(point_coords, point_labels):
            if label == 0:
                whole &= ~shapes.region_at(self.image, x, y)
        x, y = inside[0]
        part, small = shapes.upper_half(whole), shapes.near(whole, x, y)
        # not in size order, as the real model answers
        masks = np.stack([part, small, whole]).astype(np.float32)
        return masks, np.array([0.81, 0.72, 0.96], np.float32), np.zeros((3, 256, 256), np.float32)
