"""Stand-in for the manga tool's text module `text` (outside the delivered modules).

`match` loads it and uses none of its names.
"""
