"""The body of POST /render as a type: read once where the request comes in, then passed on.

It mirrors the server's RenderRequest (jobs/render_request.hpp): the job's own params as they are,
and what the server adds over them.
"""

from dataclasses import dataclass, field

_MODELS = ("image", "video", "director")


@dataclass(frozen=True)
class ModelRef:
    """A model folder and the kind of model in it; the kind None means the model's usual kind."""

    folder: str
    kind: str | None = None


@dataclass(frozen=True)
class RenderRequest:
    id: str
    output_path: str | None = None          # what the render writes
    image_path: str | None = None          # movies: the picture's file
    image_model: ModelRef | None = None     # pictures
    video_model: ModelRef | None = None     # final moves and scenes
    director_model: ModelRef | None = None  # final moves
    fill_model: str | None = None           # scenes: the fill model's weights file
    params: dict = field(default_factory=dict)  # the job's params (masks themselves here)

    @classmethod
    def from_json(cls, body):
        """The request from its JSON object; members not named above stay in params."""
        params = dict(body)
        job_id = params.pop("id")
        models = {}
        for role in _MODELS:
            folder, kind = params.pop(role + "_model", None), params.pop(role + "_kind", None)
            models[role + "_model"] = ModelRef(folder, kind) if isinstance(folder, str) else None
        return cls(id=job_id, output_path=params.pop("output_path", None), image_path=params.pop("image_path", None),
                   fill_model=params.pop("fill_model", None), params=params, **models)

    def picture(self):
        """The picture's file, which a movie needs."""
        if self.image_path is None:
            raise KeyError("image_path")
        return self.image_path

    def output(self):
        """The file the render writes, which every render needs."""
        if self.output_path is None:
            raise KeyError("output_path")
        return self.output_path

    def get(self, name, default=None):
        """A member of the job's params."""
        return self.params.get(name, default)

    def as_json(self):
        """The request's JSON object again (params first, then the members above over them)."""
        body = dict(self.params)
        for name in ("id", "output_path", "image_path", "fill_model"):
            if getattr(self, name) is not None:
                body[name] = getattr(self, name)
        for role in _MODELS:
            ref = getattr(self, role + "_model")
            if ref is not None:
                body[role + "_model"], body[role + "_kind"] = ref.folder, ref.kind
        return body
