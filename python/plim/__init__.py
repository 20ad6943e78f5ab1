from ._plim import *
