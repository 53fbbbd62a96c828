document.getElementById("out").textContent = "loaded";
