"""Stand-in for the outside quote client package."""
