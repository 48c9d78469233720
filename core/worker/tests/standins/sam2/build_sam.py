import torch


class StandInSam(torch.nn.Module):
    """A model with one weight, so that loading a checkpoint's state really runs."""

    def __init__(self, config, device):
        super().__init__()
        self.config, self.device = config, device
        self.weight = torch.nn.Parameter(torch.zeros(1))


def build_sam2(config_file, ckpt_path=None, device="cuda", mode="eval", **kw):
    if not config_file.startswith("configs/sam2.1/"):
        raise ValueError(f"no configuration named {config_file}")
    if ckpt_path is not None:
        raise AssertionError("the worker loads the checkpoint itself, with weights only")
    model = StandInSam(config_file, device).to(device)
    return model.eval() if mode == "eval" else model
