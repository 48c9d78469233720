"""Builds tiny stand-in wheels named like the runtime's real packages.

Usage: make_stand_in_wheels.py OUT_DIR [--broken DISTRIBUTION]

Each wheel holds only what the runtime's import check touches. The torch
stand-in reports a version and no CUDA. --broken makes that distribution's
module report twenty lines and then fail on import.
"""
import base64
import hashlib
import pathlib
import sys
import zipfile

PACKAGES = [
    ("torch", "2.9.0", {
        "torch/__init__.py": "__version__ = '2.9.0+stand-in'\nfrom . import cuda\n",
        "torch/cuda.py": "def is_available():\n    return False\n",
    }),
    ("torchvision", "0.24.0", {"torchvision/__init__.py": ""}),
    ("diffusers", "0.36.0", {
        "diffusers/__init__.py": "class ZImagePipeline:\n    pass\n\nclass WanImageToVideoPipeline:\n    pass\n",
    }),
    ("transformers", "4.57.0", {"transformers/__init__.py": "class AutoModelForImageTextToText:\n    pass\n"}),
    ("accelerate", "1.0.0", {"accelerate/__init__.py": ""}),
    ("sentencepiece", "0.2.0", {"sentencepiece/__init__.py": ""}),
    ("ftfy", "6.3.0", {"ftfy/__init__.py": ""}),
    ("sam2", "1.1.0", {"sam2/__init__.py": ""}),
    ("opencv-python-headless", "4.9.0", {"cv2/__init__.py": ""}),
    ("imageio", "2.34.0", {"imageio/__init__.py": ""}),
    ("imageio-ffmpeg", "0.5.0", {"imageio_ffmpeg/__init__.py": ""}),
    ("numpy", "1.26.0", {"numpy/__init__.py": ""}),
    ("pillow", "10.0.0", {"PIL/__init__.py": ""}),
]


def record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def build(out, dist, version, files):
    stem = dist.replace("-", "_")
    info = f"{stem}-{version}.dist-info"
    files = dict(files)
    files[f"{info}/METADATA"] = f"Metadata-Version: 2.1\nName: {dist}\nVersion: {version}\nSummary: stand-in\n"
    files[f"{info}/WHEEL"] = "Wheel-Version: 1.0\nGenerator: stand-in\nRoot-Is-Purelib: true\nTag: py3-none-any\n"
    record = [record_line(name, text.encode()) for name, text in files.items()]
    record.append(f"{info}/RECORD,,")
    files[f"{info}/RECORD"] = "\n".join(record) + "\n"
    with zipfile.ZipFile(out / f"{stem}-{version}-py3-none-any.whl", "w") as wheel:
        for name, text in files.items():
            wheel.writestr(name, text)


def main():
    out = pathlib.Path(sys.argv[1])
    broken = sys.argv[3] if len(sys.argv) > 3 and sys.argv[2] == "--broken" else None
    out.mkdir(parents=True, exist_ok=True)
    for dist, version, files in PACKAGES:
        if dist == broken:
            module = next(iter(files))
            files = {module: (
                "import sys\n"
                f"for step in range(20):\n    print('stand-in {dist} loading step', step, file=sys.stderr)\n"
                f"raise ImportError('stand-in {dist} is broken on purpose')\n")}
        build(out, dist, version, files)


main()
