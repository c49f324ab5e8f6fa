# Strategy settings handed to strategy programs by corekit.get_strategy_setting().
STRATEGY_NAME = "demo"
