"""Directory listing and text-line reading for the futures bar files (stand-in)."""
import os


def GetDirFiles(path):
    """Names of the regular files of the directory `path`, sorted by code point.

    A missing directory raises FileNotFoundError naming the path."""
    with os.scandir(path) as entries:
        return sorted(e.name for e in entries if e.is_file())


def ReadFileStrLines(path):
    """The lines of a text file, in file order, without their line ends.

    Text is read as UTF-8; undecodable bytes become U+FFFD."""
    with open(path, encoding="utf-8", errors="replace", newline="") as f:
        text = f.read()
    lines = text.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    return [line[:-1] if line.endswith("\r") else line for line in lines]
