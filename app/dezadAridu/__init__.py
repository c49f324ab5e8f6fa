"""Stand-in for the outside dezadAridu package: the helpers the framework calls."""
