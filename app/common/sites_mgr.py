"""Stand-in for the manga tool's site manager `sites_mgr` (outside the delivered modules).

A site object names one manga web site; `get_MDB` gives its entry table, which
`catalog_store.iterate_MDB_entries` walks.
"""


class Site:
    """One manga web site of the catalogue."""

    def __init__(self, name, test=False):
        self.name = name
        self.test = test
        self._mdb = None

    def get_MDB(self):
        """The site's entry table (`catalog_store.MDB`), opened on first use."""
        if self._mdb is None:
            # Imported here: catalog_store itself imports this module at load.
            from common import catalog_store
            self._mdb = catalog_store.MDB(self.name, self.test)
        return self._mdb
