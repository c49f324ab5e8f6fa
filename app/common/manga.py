"""Stand-in for the manga tool's driver module `manga` (outside the delivered modules).

`catalog_store` and `match` bind its public names at load and use none of them.
"""

__all__ = ["NEXT_GID"]

# What a per-book function of `catalog_store.iterate_Mangas` answers to go on.
NEXT_GID = "NEXT_GID"
