# Prints, for each raster named on the command line, its file name and the renderer QGIS gives
# it when the layer is added: what a user sees without choosing a style.
import os
import sys

os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")

from qgis.core import QgsApplication, QgsRasterLayer  # noqa: E402

app = QgsApplication([], False)
app.initQgis()
for path in sys.argv[1:]:
    layer = QgsRasterLayer(path, os.path.basename(path))
    kind = layer.renderer().type() if layer.isValid() else "invalid"
    print(os.path.basename(path), kind, layer.bandCount() if layer.isValid() else 0)
    del layer
app.exitQgis()
