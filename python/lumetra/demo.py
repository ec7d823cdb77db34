"""`python -m lumetra.demo [FOLDER]`: what the native core offers, run over sample transcripts."""
import sys

import _lumcore


def main(argv: list[str]) -> int:
    print("_lumcore offers:", ", ".join(_lumcore.__all__))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
