"""Stand-ins for the outside vendor packages."""
