import os
import subprocess
import sys
from pathlib import Path

REPO_ROOT = Path(__file__).resolve().parents[2]

HOST_MODULES = [
    "velkor",
    "velkor.settings",
    "velkor.common.schemas",
    "velkor.model_registry.values",
    "velkor.model_registry.methods.common",
    "velkor.model_registry.methods.frameworks.common",
]


def test_host_modules_import_light_and_read_settings_at_import():
    # A fresh interpreter: the test process itself has numpy/pandas loaded.
    script = "\n".join(
        [f"import {name}" for name in HOST_MODULES]
        + [
            "import sys",
            "heavy = sorted({'numpy', 'pandas', 'pydantic'} & set(sys.modules))",
            "assert not heavy, heavy",
            "from velkor.settings import settings",
            "print(settings.model_registry.tracking_uri)",
        ]
    )
    env = {
        key: value
        for key, value in os.environ.items()
        if not key.startswith("VELKOR_MODEL_REGISTRY_")
    }
    env["VELKOR_MODEL_REGISTRY_TRACKING_URI"] = "file:///tmp/runs"
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(REPO_ROOT), env.get("PYTHONPATH")]))
    result = subprocess.run(
        [sys.executable, "-c", script], env=env, capture_output=True, text=True
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "file:///tmp/runs"
