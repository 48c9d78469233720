"""Builds tiny stand-in wheels named like the runtime's real packages.

Usage: make_stand_in_wheels.py OUT_DIR [--broken DISTRIBUTION]

One wheel for each distribution that core/worker/requirements.txt pins, at
its pinned version, holding only what the runtime's import check touches. The
torch stand-in reports its version and no CUDA. --broken makes that distribution's
module report twenty lines and then fail on import.
"""
import base64
import hashlib
import pathlib
import sys
import zipfile

REQUIREMENTS = pathlib.Path(__file__).resolve().parents[2] / "worker" / "requirements.txt"

# What the runtime's import check touches; every other pinned distribution gets an empty module.
MODULES = {
    "torch": {
        "torch/__init__.py": "__version__ = '{version}+stand-in'\nfrom . import cuda\n",
        "torch/cuda.py": "def is_available():\n    return False\n",
    },
    "diffusers": {
        "diffusers/__init__.py": "class ZImagePipeline:\n    pass\n\nclass WanImageToVideoPipeline:\n    pass\n",
    },
    "transformers": {"transformers/__init__.py": "class AutoModelForImageTextToText:\n    pass\n"},
    "opencv-python-headless": {"cv2/__init__.py": ""},
    "pillow": {"PIL/__init__.py": ""},
}


def pinned():
    """(distribution, version) of every `name==version` line of the runtime's requirements."""
    out = []
    for line in REQUIREMENTS.read_text().splitlines():
        line = line.split("#")[0].strip()
        if "==" in line:
            name, version = (part.strip() for part in line.split("==", 1))
            out.append((name, version))
    return out


def packages():
    out = []
    for dist, version in pinned():
        files = MODULES.get(dist) or {f"{dist.replace('-', '_')}/__init__.py": ""}
        out.append((dist, version, {name: text.replace("{version}", version) for name, text in files.items()}))
    return out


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
    for dist, version, files in packages():
        if dist == broken:
            module = next(iter(files))
            files = {module: (
                "import sys\n"
                f"for step in range(20):\n    print('stand-in {dist} loading step', step, file=sys.stderr)\n"
                f"raise ImportError('stand-in {dist} is broken on purpose')\n")}
        build(out, dist, version, files)


main()
