# The folders of src/, one library each (app/ is the zke program itself), and the folders each
# one uses directly: the arrows of the layout, all pointing down. zke_add_library links a
# folder's library PUBLIC to exactly these, and CheckLayers.cmake fails the build on an
# #include that leaves their closure.
#   crash time, in the DLL:  handler -> report -> process -> disasm, image; notify; all -> base
#   desk and server:         app -> zke, send, serve -> triage, cli; triage -> reader, image, cli
# triage is what the desk and the server share (a report's fields, the signature, symbolization,
# the renderings, gzip); cli is what every command of the zke program shares (the option parser,
# the command table's types, exit statuses, text sinks, the console), which triage writes to.
set(ZKE_LAYERS base disasm image notify process report handler reader cli triage zke send serve app)
set(ZKE_LAYER_USES_base "")
set(ZKE_LAYER_USES_disasm base)
set(ZKE_LAYER_USES_image base)
set(ZKE_LAYER_USES_notify base)
set(ZKE_LAYER_USES_process disasm image base)
set(ZKE_LAYER_USES_report process disasm image notify base)
set(ZKE_LAYER_USES_handler report process)
set(ZKE_LAYER_USES_reader base)
set(ZKE_LAYER_USES_cli base)
set(ZKE_LAYER_USES_triage reader image cli base)
set(ZKE_LAYER_USES_zke triage cli)
set(ZKE_LAYER_USES_send triage cli)
set(ZKE_LAYER_USES_serve triage cli)
set(ZKE_LAYER_USES_app zke send serve)

# The library of a folder: Zk and the folder's name, capitalised (ZkBase, ZkReport, ZkZke).
function(zke_layer_library folder out)
    string(SUBSTRING "${folder}" 0 1 first)
    string(SUBSTRING "${folder}" 1 -1 rest)
    string(TOUPPER "${first}" first)
    set(${out} "Zk${first}${rest}" PARENT_SCOPE)
endfunction()

# Every folder that folder may include from: itself and what its arrows reach.
function(zke_layer_reach folder out)
    set(reach ${folder})
    set(pending ${ZKE_LAYER_USES_${folder}})
    while(pending)
        list(POP_FRONT pending next)
        if(NOT next IN_LIST reach)
            list(APPEND reach ${next})
            list(APPEND pending ${ZKE_LAYER_USES_${next}})
        endif()
    endwhile()
    set(${out} ${reach} PARENT_SCOPE)
endfunction()
