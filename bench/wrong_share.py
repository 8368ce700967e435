"""Percent of a photo's pixels that are more than 100 off in some channel once
the engine's x4 result is shrunk back by 4 (a box filter), as "12.3 %".

Usage: wrong_share.py PHOTO RESULT
"""

import subprocess
import sys


def rgb(path, *options):
    return subprocess.run(["convert", path, *options, "-alpha", "off", "-depth", "8", "rgb:-"],
                          check=True, capture_output=True).stdout


photo, back = rgb(sys.argv[1]), rgb(sys.argv[2], "-scale", "25%")
if len(photo) != len(back):
    print("size mismatch")
    sys.exit()
count = len(photo) // 3
wrong = sum(1 for i in range(0, len(photo), 3)
            if max(abs(photo[i + c] - back[i + c]) for c in range(3)) > 100)
print(f"{100 * wrong / count:.1f} %")
