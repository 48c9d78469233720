import numpy as np

import standin_shapes as shapes


class SAM2AutomaticMaskGenerator:
    def __init__(self, model, points_per_side=32, points_per_batch=64, pred_iou_thresh=0.8,
                 stability_score_thresh=0.95, min_mask_region_area=0, multimask_output=True, **kw):
        self.model, self.smallest = model, min_mask_region_area

    def generate(self, image):
        found = []
        for mask in shapes.regions(image, self.smallest):
            for piece, iou in ((mask, 0.93), (shapes.upper_half(mask), 0.88)):
                if not piece.any():
                    continue
                x0, y0, x1, y1 = shapes.box(piece)
                found.append({"segmentation": piece, "area": int(piece.sum()), "bbox": [x0, y0, x1 - x0, y1 - y0],
                              "predicted_iou": iou, "stability_score": 0.95,
                              "point_coords": [[(x0 + x1) / 2, (y0 + y1) / 2]], "crop_box": [0, 0, *image.shape[1::-1]]})
        return found
